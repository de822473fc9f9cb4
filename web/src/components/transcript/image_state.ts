// Image sources that failed to load: such an image shows its unavailable tile
// from then on. Shared by every row, so a virtual list that re-creates a row
// keeps the tile.
import { reactive } from 'vue'

export const failedImages = reactive(new Set<string>())
