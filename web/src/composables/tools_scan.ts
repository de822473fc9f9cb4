// A Tools tab's scan of the agents' files: read when the tab opens and again
// whenever the project folder changes, with its loading flag and the error of
// the last read.
import { onMounted, ref, watch } from 'vue'
import { error_text } from '../model/commands'

export function use_tools_scan(cwd: () => string | null, read: () => Promise<void>) {
  const loading = ref(false)
  const scanError = ref('')
  async function rescan() {
    loading.value = true
    scanError.value = ''
    try {
      await read()
    } catch (e) {
      scanError.value = error_text(e)
    } finally {
      loading.value = false
    }
  }
  onMounted(rescan)
  watch(cwd, rescan)
  return { loading, scanError, rescan }
}
