// The shell's one in-page dialog for questions and information: a view asks
// with a title, a message and its button, and learns whether it was
// confirmed. Without a cancel label it is an information dialog.
import { shallowRef, type InjectionKey } from 'vue'

export interface DialogRequest {
  title: string
  message: string
  ok: string
  cancel?: string | null
  danger?: boolean
}
export type AskDialog = (req: DialogRequest) => Promise<boolean>
export const ASK_DIALOG: InjectionKey<AskDialog> = Symbol('askDialog')

export function create_dialog() {
  const current = shallowRef<(DialogRequest & { answer: (ok: boolean) => void }) | null>(null)
  const ask: AskDialog = (req) =>
    new Promise<boolean>((resolve) => {
      // A new question answers the one it replaces as cancelled.
      current.value?.answer(false)
      let done = false
      const entry = {
        ...req,
        answer: (ok: boolean) => {
          if (done) return
          done = true
          if (current.value === entry) current.value = null
          resolve(ok)
        },
      }
      current.value = entry
    })
  return { current, ask }
}
