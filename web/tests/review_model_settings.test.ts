import { describe, expect, it } from 'vitest'
import {
  check_entries,
  failure_key,
  key_line,
  key_place,
  read_config,
  status_line,
  type ModelConfig,
  type ModelForm,
} from '../src/model/review/model_settings'
import { TEXT_TABLE } from '../src/model/texts'

const STORED: ModelConfig = { baseUrl: 'https://api.example.com/v1', modelId: 'gpt-x', hasKey: true, version: 3 }
const form = (over: Partial<ModelForm> = {}): ModelForm => ({
  baseUrl: STORED.baseUrl,
  modelId: STORED.modelId,
  keyAction: 'keep',
  apiKey: '',
  ...over,
})

describe('review model settings: checking the entries', () => {
  it.each([
    ['https://api.example.com/v1?x=1', 'address'],
    ['https://api.example.com/v1#top', 'address'],
    ['https://user:pw@api.example.com/v1', 'address'],
    ['https://user@api.example.com/v1', 'address'],
    ['ftp://api.example.com/v1', 'address'],
    ['api.example.com/v1', 'address'],
    ['', 'address'],
    // Plain http would send the key in the clear: only to this machine.
    ['http://api.example.com/v1', 'insecureAddress'],
    ['http://10.0.0.5:8080/v1', 'insecureAddress'],
  ])('%s is refused as %s before anything is sent', (baseUrl, error) => {
    const r = check_entries(form({ baseUrl, keyAction: 'clear' }), STORED)
    expect(r).toEqual({ ok: false, error, focus: null })
  })

  it.each(['http://127.0.0.1:9/v1', 'http://localhost:8080/v1', 'http://[::1]:8080/v1', 'https://api.example.com/v1'])(
    '%s may be sent',
    (baseUrl) => {
      expect(check_entries(form({ baseUrl, keyAction: 'clear' }), STORED).ok).toBe(true)
    },
  )

  it('sends the address trimmed and without trailing slashes, unchanged against the stored one', () => {
    const f = form({ baseUrl: '  https://api.example.com/v1//  ', modelId: ' gpt-x ' })
    expect(check_entries(f, STORED)).toEqual({
      ok: true,
      draft: { baseUrl: 'https://api.example.com/v1', modelId: 'gpt-x', keyAction: 'keep' },
    })
    expect(status_line(f, STORED, null, false)).toBe('settings.reviewModel.saved')
  })

  it('asks for the key of a new address while a stored key would be kept, and lets a cleared key through', () => {
    const moved = form({ baseUrl: 'https://other.example.com/v1' })
    expect(check_entries(moved, STORED)).toEqual({ ok: false, error: 'keyRequired', focus: 'key-button' })
    expect(key_line(moved, STORED).text).toBe('settings.reviewModel.keyNewAddress')
    const cleared = { ...moved, keyAction: 'clear' as const }
    expect(check_entries(cleared, STORED)).toEqual({
      ok: true,
      draft: { baseUrl: 'https://other.example.com/v1', modelId: 'gpt-x', keyAction: 'clear' },
    })
  })

  it('requires a model id, then a typed key for "replace", sent as typed', () => {
    expect(check_entries(form({ modelId: '  ' }), STORED)).toMatchObject({ error: 'modelRequired' })
    expect(check_entries(form({ keyAction: 'replace', apiKey: '   ' }), STORED)).toEqual({
      ok: false,
      error: 'keyRequired',
      focus: 'key-field',
    })
    expect(check_entries(form({ keyAction: 'replace', apiKey: ' sk-1 ' }), STORED)).toEqual({
      ok: true,
      draft: { baseUrl: STORED.baseUrl, modelId: 'gpt-x', keyAction: 'replace', apiKey: ' sk-1 ' },
    })
  })
})

describe('review model settings: lines and messages', () => {
  it.each([
    // form, stored, text, button, clear, cancel
    [form(), STORED, 'keySet', 'replaceKey', true, false],
    [form({ keyAction: 'clear' }), STORED, 'keyClearing', 'setKey', false, true],
    [form(), { ...STORED, hasKey: false }, 'keyUnset', 'setKey', false, false],
    [form({ baseUrl: 'https://b.example.com' }), STORED, 'keyNewAddress', 'setKey', true, false],
  ] as const)('key line %#', (f, stored, text, button, clear, cancel) => {
    expect(key_line(f, stored)).toEqual({
      text: 'settings.reviewModel.' + text,
      button: 'settings.reviewModel.' + button,
      clear,
      cancel,
    })
  })

  it.each([
    [form(), 'save', false, 'saving'],
    [form(), 'test', true, 'testing'],
    [form({ modelId: 'other' }), null, true, 'passedUnsaved'],
    [form(), null, true, 'passed'],
    [form({ keyAction: 'clear' }), null, false, 'unsaved'],
    [form(), null, false, 'saved'],
  ] as const)('status line %#', (f, busy, passed, key) => {
    expect(status_line(f, STORED, busy, passed)).toBe('settings.reviewModel.' + key)
  })

  it('says where a kept key lives: the keyring, or the file with its path; nothing while it changes', () => {
    const file = read_config({ ...STORED, keyStorage: { kind: 'file', path: '/d/review-runtime/model-api-key' } })
    const ring = read_config({ ...STORED, keyStorage: { kind: 'keyring' } })
    expect(key_place(form(), file)).toEqual({ text: 'settings.reviewModel.keyInFile', path: '/d/review-runtime/model-api-key' })
    expect(key_place(form(), ring)).toEqual({ text: 'settings.reviewModel.keyInKeyring', path: '' })
    // An older runtime that does not say, a place not known, a key not kept.
    expect(key_place(form(), read_config(STORED))).toBeNull()
    expect(key_place(form(), read_config({ ...STORED, keyStorage: { kind: 'vault' } }))).toBeNull()
    expect(key_place(form(), read_config({ ...STORED, keyStorage: { kind: 'file' } }))).toBeNull()
    expect(key_place(form(), { ...ring, hasKey: false })).toBeNull()
    expect(key_place(form({ keyAction: 'clear' }), file)).toBeNull()
    expect(key_place(form({ keyAction: 'replace' }), file)).toBeNull()
    expect(key_place(form({ baseUrl: 'https://b.example.com' }), file)).toBeNull()
    for (const lang of Object.values(TEXT_TABLE))
      for (const k of ['keyInFile', 'keyInKeyring']) expect(lang['settings.reviewModel.' + k]).toBeTruthy()
  })

  it('reads "No model configuration saved." before a first save', () => {
    const none = read_config({ baseUrl: '', modelId: '', hasKey: false, version: 0 })
    expect(status_line(form({ baseUrl: '', modelId: '' }), none, null, false)).toBe('settings.reviewModel.unconfigured')
  })

  it('maps failures to message keys; anything unknown or not a text is "service"', () => {
    expect(failure_key('REVIEW_MODEL_AUTH_FAILED')).toBe('auth')
    expect(failure_key('REVIEW_MODEL_SERVICE_ERROR')).toBe('providerRejected')
    expect(failure_key('INVALID_REQUEST')).toBe('invalidConfig')
    expect(failure_key('REVIEW_RUNTIME_PORT_IN_USE')).toBe('portInUse')
    expect(failure_key('toString')).toBe('service')
    expect(failure_key(new Error('REVIEW_MODEL_AUTH_FAILED'))).toBe('service')
    expect(failure_key({ code: 1 })).toBe('service')
  })

  it('has every message in every language', () => {
    const keys = ['insecureAddress', 'address', 'keyRequired', 'auth', 'service', 'providerRejected']
    for (const lang of Object.values(TEXT_TABLE)) for (const k of keys) expect(lang['settings.reviewModel.error.' + k]).toBeTruthy()
  })
})
