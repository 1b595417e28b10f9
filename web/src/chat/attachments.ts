// Images waiting to be sent with the next message.

export const ACCEPTED_IMAGE_TYPES = ['image/jpeg', 'image/png', 'image/gif', 'image/webp'] as const
export const MAX_ATTACHMENT_BYTES = 5 * 1024 * 1024

export interface Attachment {
  id: string
  file: File
  dataUrl: string
  mimeType: string
  fileName: string
}

/** Why a file is not attached (the console note), or null when it is accepted. */
export function attachmentRefusal(file: { type: string; size: number; name: string }): string | null {
  if (!(ACCEPTED_IMAGE_TYPES as readonly string[]).includes(file.type)) return `Unsupported file type: ${file.type}`
  if (file.size > MAX_ATTACHMENT_BYTES) {
    return `File too large: ${file.name} (${(file.size / (1024 * 1024)).toFixed(1)}MB, max 5MB)`
  }
  return null
}

/** What `send_to_openclaw` receives for each image: its data without the "…;base64," prefix. */
export function attachmentPayload(a: Pick<Attachment, 'mimeType' | 'fileName' | 'dataUrl'>) {
  const marker = ';base64,'
  const at = a.dataUrl.indexOf(marker)
  return {
    type: 'image',
    mimeType: a.mimeType,
    fileName: a.fileName,
    content: at >= 0 ? a.dataUrl.slice(at + marker.length) : a.dataUrl,
  }
}

export function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(String(reader.result))
    reader.onerror = () => reject(reader.error ?? new Error('read failed'))
    reader.readAsDataURL(file)
  })
}
