// The transcript records as the native read_session sends them (the JSON form
// of Msg and Block). Optional fields may be absent or null.
export interface DiffLine {
  kind: 'ctx' | 'add' | 'del' | string
  oldNo?: number | null
  newNo?: number | null
  text: string
}

export interface DiffHunk {
  oldStart: number
  newStart: number
  lines: DiffLine[]
}

export interface QuestionReply {
  toolName: string
  callId: string
  index: number
  question: string
  answer: string
  linked: boolean
}

export interface Block {
  blockId?: string
  kind: string
  text?: string | null
  toolName?: string | null
  toolInput?: string | null
  toolId?: string | null
  codeModeParentId?: string | null
  exitCode?: number | null
  mcpService?: string | null
  mcpApp?: string | null
  questionReply?: QuestionReply | null
  thinkingUnavailable?: boolean | null
  agentAuthor?: string | null
  agentActivity?: string | null
  childThreadIds?: string[]
  // How the agent itself named the one child of a launch whose call did not.
  childLabel?: string | null
  isError?: boolean
  filePath?: string | null
  fileChangeType?: string | null
  isDir?: boolean | null
  diff?: DiffHunk[] | null
  imageSrc?: string | null
  imageUnavailable?: boolean | null
  inlinePlaceholder?: string | null
}

export interface Msg {
  msgId?: string
  uuid?: string | null
  role: string
  timestamp?: string | null
  model?: string | null
  turnId?: string | null
  parentUuid?: string | null
  phase?: string | null
  sourceLocator?: SourceLocator | null
  sidechain?: boolean
  blocks: Block[]
  metaKind?: string | null
}

// Where a message was read from: a line of a JSON Lines file (plain or
// compressed), or an item of Codex's paginated history.
export interface SourceLocator {
  kind: 'jsonl' | 'zstdJsonl' | 'codexProjection' | string
  path: string
  line?: number
  threadId?: string
  turnId?: string
  itemId?: string
  ordinal?: number
}

// A read_session / read_child_session reply.
export interface SessionTranscript {
  schemaVersion: number
  agent: string
  path: string
  messages: Msg[]
  watchDigest?: number[] | null
  matchedMessageCount?: number | null
}
