// Image sources that failed to load: such an image shows its unavailable tile
// from then on. Shared by every row, so a virtual list that re-creates a row
// keeps the tile. A local file the shell refused for its size keeps the limit
// it named, so the tile can say why.
import { reactive } from 'vue'
import { local_file_size_limit } from '../../model/commands'

export const failedImages = reactive(new Set<string>())
export const tooLargeImages = reactive(new Map<string, number>())

// Marks a source as failed; for a local file, asks the shell once more to
// learn whether it was refused for its size (the answer's head is enough:
// anything but that refusal is dropped unread).
export function image_failed(url: string, local: boolean): void {
  if (failedImages.has(url)) return
  failedImages.add(url)
  if (!local || typeof fetch !== 'function') return
  const stop = new AbortController()
  fetch(url, { signal: stop.signal, cache: 'no-store' })
    .then(async (res) => {
      if (res.status !== 413) {
        stop.abort()
        return
      }
      const limit = local_file_size_limit(res.status, await res.text())
      if (limit !== null) tooLargeImages.set(url, limit)
    })
    .catch(() => {})
}
