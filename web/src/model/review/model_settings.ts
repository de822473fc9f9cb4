// The review model page of the settings dialog, as pure functions: what the
// form derives from the stored configuration, the check of the entries
// before anything is sent, the key line, the status line and the message of
// a failure. The typed key only ever passes through here on its way into a
// draft; nothing here keeps it.

export type KeyAction = 'keep' | 'replace' | 'clear'

// Where the review runtime keeps a stored key: the system keyring, or (when
// no keyring answered) a file only the user can read.
export type KeyStorage = { kind: 'keyring' } | { kind: 'file'; path: string }

export interface ModelConfig {
  baseUrl: string
  modelId: string
  hasKey: boolean
  version?: number | null
  keyStorage?: KeyStorage | null
}

export interface ModelForm {
  baseUrl: string
  modelId: string
  keyAction: KeyAction
  apiKey: string
}

export interface ModelDraft {
  baseUrl: string
  modelId: string
  keyAction: KeyAction
  apiKey?: string
}

// Where the focus goes after a failed check.
export type CheckFocus = 'key-button' | 'key-field' | null

export type CheckResult = { ok: true; draft: ModelDraft } | { ok: false; error: string; focus: CheckFocus }

const trailing_slashes = (s: string) => s.replace(/\/+$/, '')

// A stored configuration as the reply gives it; missing members read as empty.
export function read_config(reply: unknown): ModelConfig {
  const r = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>
  return {
    baseUrl: typeof r.baseUrl === 'string' ? r.baseUrl : '',
    modelId: typeof r.modelId === 'string' ? r.modelId : '',
    hasKey: r.hasKey === true,
    version: typeof r.version === 'number' ? r.version : null,
    keyStorage: read_key_storage(r.keyStorage),
  }
}

function read_key_storage(v: unknown): KeyStorage | null {
  const k = (v && typeof v === 'object' ? v : {}) as Record<string, unknown>
  if (k.kind === 'keyring') return { kind: 'keyring' }
  if (k.kind === 'file' && typeof k.path === 'string' && k.path) return { kind: 'file', path: k.path }
  return null
}

export function form_of(config: ModelConfig): ModelForm {
  return { baseUrl: config.baseUrl, modelId: config.modelId, keyAction: 'keep', apiKey: '' }
}

export function address(form: ModelForm): string {
  return trailing_slashes(form.baseUrl.trim())
}

export function address_changed(form: ModelForm, stored: ModelConfig): boolean {
  return address(form) !== trailing_slashes(stored.baseUrl)
}

export function key_to_confirm(form: ModelForm, stored: ModelConfig): boolean {
  return stored.hasKey && address_changed(form, stored) && form.keyAction === 'keep'
}

export function unsaved(form: ModelForm, stored: ModelConfig): boolean {
  return address_changed(form, stored) || form.modelId.trim() !== stored.modelId || form.keyAction !== 'keep'
}

// Loopback hosts as the review runtime accepts them for plain http.
function loopback(hostname: string): boolean {
  const host = hostname.toLowerCase()
  return host === 'localhost' || host === '[::1]' || /^127\.\d+\.\d+\.\d+$/.test(host)
}

// The address error key of a trimmed address, or null when it may be sent.
// Plain http would carry the API key in the clear, so it is refused except
// to this machine, as the runtime itself refuses it.
export function address_error(text: string): string | null {
  if (text.includes('?') || text.includes('#')) return 'address'
  let url: URL
  try {
    url = new URL(text)
  } catch {
    return 'address'
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return 'address'
  if (url.username || url.password || url.search || url.hash || !url.hostname) return 'address'
  if (url.protocol === 'http:' && !loopback(url.hostname)) return 'insecureAddress'
  return null
}

// The entries checked in order; the draft to send when they pass.
export function check_entries(form: ModelForm, stored: ModelConfig): CheckResult {
  const base = address(form)
  const addressError = address_error(base)
  if (addressError) return { ok: false, error: addressError, focus: null }
  const modelId = form.modelId.trim()
  if (!modelId) return { ok: false, error: 'modelRequired', focus: null }
  if (key_to_confirm(form, stored)) return { ok: false, error: 'keyRequired', focus: 'key-button' }
  if (form.keyAction !== 'replace') return { ok: true, draft: { baseUrl: base, modelId, keyAction: form.keyAction } }
  if (!form.apiKey.trim()) return { ok: false, error: 'keyRequired', focus: 'key-field' }
  return { ok: true, draft: { baseUrl: base, modelId, keyAction: 'replace', apiKey: form.apiKey } }
}

export interface KeyLine {
  text: string // text key
  button: string // text key of the set/replace button
  clear: boolean // the "Clear" button
  cancel: boolean // the "Cancel" button
}

// The key line while no key is being typed (keyAction is not "replace").
export function key_line(form: ModelForm, stored: ModelConfig): KeyLine {
  let text: string
  if (form.keyAction === 'clear') text = 'settings.reviewModel.keyClearing'
  else if (key_to_confirm(form, stored)) text = 'settings.reviewModel.keyNewAddress'
  else if (stored.hasKey && !address_changed(form, stored)) text = 'settings.reviewModel.keySet'
  else text = 'settings.reviewModel.keyUnset'
  return {
    text,
    button: text === 'settings.reviewModel.keySet' ? 'settings.reviewModel.replaceKey' : 'settings.reviewModel.setKey',
    clear: stored.hasKey && form.keyAction !== 'clear',
    cancel: form.keyAction === 'clear',
  }
}

// Where the stored key is kept, under the key line while that key stays:
// the text key and, for a file, its path; null when there is nothing to say.
export function key_place(form: ModelForm, stored: ModelConfig): { text: string; path: string } | null {
  const where = stored.keyStorage
  if (!stored.hasKey || !where || form.keyAction !== 'keep' || address_changed(form, stored)) return null
  if (where.kind === 'keyring') return { text: 'settings.reviewModel.keyInKeyring', path: '' }
  return { text: 'settings.reviewModel.keyInFile', path: where.path }
}

export type Busy = 'save' | 'test' | null

// The status line's text key, shown when there is no error.
export function status_line(form: ModelForm, stored: ModelConfig, busy: Busy, passed: boolean): string {
  if (busy === 'save') return 'settings.reviewModel.saving'
  if (busy === 'test') return 'settings.reviewModel.testing'
  const changed = unsaved(form, stored)
  if (passed) return changed ? 'settings.reviewModel.passedUnsaved' : 'settings.reviewModel.passed'
  if (changed) return 'settings.reviewModel.unsaved'
  if (stored.version) return 'settings.reviewModel.saved'
  return 'settings.reviewModel.unconfigured'
}

const CODES: Readonly<Record<string, string>> = {
  REVIEW_RUNTIME_PORT_IN_USE: 'portInUse',
  REVIEW_RUNTIME_UNAVAILABLE: 'runtime',
  INVALID_REQUEST: 'invalidConfig',
  REVIEW_MODEL_INVALID_CONFIG: 'invalidConfig',
  REVIEW_MODEL_KEY_CONFIRMATION_REQUIRED: 'keyRequired',
  REVIEW_MODEL_AUTH_FAILED: 'auth',
  REVIEW_MODEL_NOT_FOUND: 'notFound',
  REVIEW_MODEL_TIMEOUT: 'timeout',
  REVIEW_MODEL_CONNECTION_FAILED: 'unreachable',
  REVIEW_MODEL_INVALID_RESPONSE: 'badResponse',
  REVIEW_MODEL_STORAGE_ERROR: 'storage',
  REVIEW_MODEL_REQUEST_REJECTED: 'requestRejected',
  REVIEW_MODEL_UNSUPPORTED_PARAMETER: 'unsupportedParameter',
  REVIEW_MODEL_QUOTA_EXCEEDED: 'quota',
  REVIEW_MODEL_RATE_LIMITED: 'rateLimit',
  REVIEW_MODEL_PROVIDER_ERROR: 'providerError',
  REVIEW_MODEL_SERVICE_ERROR: 'providerRejected',
}

// The settings page's message of a failure of the model (a REVIEW_MODEL_
// code it knows), so that a review that failed on the model says the same
// and can lead to the model settings; none for any other code.
export function model_failure_key(code: string): string | null {
  if (!code.startsWith('REVIEW_MODEL_') || !Object.prototype.hasOwnProperty.call(CODES, code)) return null
  return 'settings.reviewModel.error.' + CODES[code]
}

// The message key of a failed command: a failure that is not a text is
// "service", as is any code not in the table.
export function failure_key(err: unknown): string {
  if (typeof err !== 'string') return 'service'
  const code = err.trim()
  return Object.prototype.hasOwnProperty.call(CODES, code) ? CODES[code] : 'service'
}
