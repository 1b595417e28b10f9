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

// The gateway closes the connection on a frame over 25 MiB. A message's images travel in one
// frame as Base64 (a third larger than the files), next to the text and the request's JSON.
export const GATEWAY_FRAME_LIMIT = 25 * 1024 * 1024
const REQUEST_ALLOWANCE = 64 * 1024
export const TOO_LARGE_FOR_ONE_MESSAGE = '图片合计太大，超过单条消息的上限（所有图片合计约 18 MB），请减少图片后再发送。'

/** The size of the send request a message with these images makes, in bytes (an upper estimate). */
export function sendFrameEstimate(message: string, attachments: readonly Pick<Attachment, 'mimeType' | 'fileName' | 'dataUrl'>[]): number {
  const utf8 = (text: string) => new TextEncoder().encode(text).length
  let bytes = REQUEST_ALLOWANCE + utf8(JSON.stringify(message))
  for (const a of attachments) {
    const payload = attachmentPayload(a)
    // Base64 needs no escaping and is one byte a character: counted without copying megabytes.
    const plain = /^[A-Za-z0-9+/=]*$/.test(payload.content)
    bytes += utf8(JSON.stringify(plain ? { ...payload, content: '' } : payload)) + (plain ? payload.content.length : 0)
  }
  return bytes
}

/** The refusal shown before a send whose request the gateway would not take, or null. */
export function sendRefusal(message: string, attachments: readonly Pick<Attachment, 'mimeType' | 'fileName' | 'dataUrl'>[]): string | null {
  return sendFrameEstimate(message, attachments) > GATEWAY_FRAME_LIMIT ? TOO_LARGE_FOR_ONE_MESSAGE : null
}
