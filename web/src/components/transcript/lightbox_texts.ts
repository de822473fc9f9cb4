// The lightbox's button labels in the current language.
import { t } from '../../composables/preferences'
import type { LightboxTexts } from '../../markdown/enhance'

export function lightbox_texts(): LightboxTexts {
  return { close: t('chat.lightbox.close'), previous: t('chat.lightbox.previous'), next: t('chat.lightbox.next') }
}
