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
  childThreadIds?: string[]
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
  sidechain?: boolean
  blocks: Block[]
  metaKind?: string | null
}
