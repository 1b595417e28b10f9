// The pictures waiting to go with the next message: picked, pasted or dropped, each checked and
// read once.

import { ref } from 'vue'
import { ACCEPTED_IMAGE_TYPES, attachmentRefusal, readAsDataUrl, type Attachment } from './attachments'

export function useAttachmentPicker() {
  const attachments = ref<Attachment[]>([])

  async function addFiles(files: Iterable<File>) {
    for (const file of files) {
      const refusal = attachmentRefusal(file)
      if (refusal) {
        console.warn(refusal)
        continue
      }
      try {
        const dataUrl = await readAsDataUrl(file)
        attachments.value = [
          ...attachments.value,
          { id: `${Date.now()}-${Math.random().toString(36).slice(2)}`, file, dataUrl, mimeType: file.type, fileName: file.name },
        ]
      } catch (error) {
        console.error('[chat] Failed to read the image:', error)
      }
    }
  }

  function onFilePicked(event: Event) {
    const el = event.target as HTMLInputElement
    const files = Array.from(el.files ?? [])
    el.value = ''
    void addFiles(files)
  }

  function onPaste(event: ClipboardEvent) {
    const files = Array.from(event.clipboardData?.files ?? []).filter((f) =>
      (ACCEPTED_IMAGE_TYPES as readonly string[]).includes(f.type),
    )
    if (files.length === 0) return
    event.preventDefault()
    void addFiles(files)
  }

  function onDrop(event: DragEvent) {
    const files = Array.from(event.dataTransfer?.files ?? [])
    if (files.length === 0) return
    event.preventDefault()
    void addFiles(files)
  }

  function removeAttachment(id: string) {
    attachments.value = attachments.value.filter((a) => a.id !== id)
  }

  return { attachments, onFilePicked, onPaste, onDrop, removeAttachment }
}
