// Turning a gateway message's content into the blocks the chat shows: text, and media references
// (images, audio, video, other files) found in MEDIA lines or in structured content parts.
// Everything here is untrusted text from the agent; it is only ever shown as text or as a source.

export type MediaKind = 'image' | 'audio' | 'video' | 'file'

export type ChatBlock =
  | { kind: 'text'; text: string }
  | { kind: MediaKind; source: string; mimeType?: string }

export const WELCOME_ID = 'welcome'
export const APPROVAL_WAITING_TEXT = '⏳ 等待命令执行审批…'

const NODE_CONTEXT_LINE = /^\[\[BELQO_REMOTE_NODE_CONTEXT [^\n]*\]\][ \t\r]*\n?/gmu
const MEDIA_LINE = /^media[ \t]*:[ \t]*(.*)$/iu
const APPROVAL_MARKER = /Approval required \(id [0-9a-fA-F]+/u

const IMAGE_EXT = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg', 'heic', 'heif'])
const AUDIO_EXT = new Set(['mp3', 'm4a', 'wav', 'ogg', 'oga', 'aac', 'flac', 'opus', 'caf'])
const VIDEO_EXT = new Set(['mp4', 'mov', 'm4v', 'webm', 'avi', 'mkv'])

const LEADING_JUNK = /^["'`([{<]+/u
const TRAILING_JUNK = /["'`)\]}>,.;:!?]+$/u

/** Strips quotes and brackets around a reference, and punctuation after it. */
export function cleanReference(value: string): string {
  return value.trim().replace(LEADING_JUNK, '').replace(TRAILING_JUNK, '')
}

export function isLocalPath(value: string): boolean {
  return /^(\/|\.\/|\.\.\/|~|\\\\|[A-Za-z]:[\\/])/u.test(value)
}

/** A web address, file:// or data: address, a local path, or a name with a short extension. */
export function looksLikeMedia(value: string): boolean {
  if (value === '') return false
  if (/^https?:\/\//iu.test(value) || value.startsWith('file://') || value.startsWith('data:')) return true
  if (isLocalPath(value)) return true
  return /\.[A-Za-z0-9]{1,10}(?:$|[?#])/u.test(value)
}

/** The references of a MEDIA line's value; empty when it names none. */
export function mediaReferences(rawValue: string): string[] {
  const value = rawValue.trim()
  const first = value[0]
  if (value.length >= 2 && (first === '"' || first === "'" || first === '`') && value.endsWith(first)) {
    const inner = cleanReference(value.slice(1, -1))
    return looksLikeMedia(inner) ? [inner] : []
  }
  const tokens = value
    .split(/\s+/u)
    .map(cleanReference)
    .filter(looksLikeMedia)
  if (tokens.length > 0) return tokens
  const whole = cleanReference(value)
  return looksLikeMedia(whole) ? [whole] : []
}

function extensionOf(source: string): string {
  const path = source.split(/[?#]/u)[0]
  const match = /\.([A-Za-z0-9]{1,10})$/u.exec(path)
  return match ? match[1].toLowerCase() : ''
}

export function mediaKind(source: string, mimeType?: string, objectType?: string): MediaKind {
  if (objectType === 'image' || objectType === 'audio' || objectType === 'video') return objectType
  const mime = (mimeType ?? '').toLowerCase()
  if (source.startsWith('data:') && mime === '') {
    const dataMime = /^data:([^;,]*)/u.exec(source)?.[1]?.toLowerCase() ?? ''
    if (dataMime.startsWith('image/')) return 'image'
    if (dataMime.startsWith('audio/')) return 'audio'
    if (dataMime.startsWith('video/')) return 'video'
  }
  if (mime.startsWith('image/')) return 'image'
  if (mime.startsWith('audio/')) return 'audio'
  if (mime.startsWith('video/')) return 'video'
  const ext = extensionOf(source)
  if (IMAGE_EXT.has(ext)) return 'image'
  if (AUDIO_EXT.has(ext)) return 'audio'
  if (VIDEO_EXT.has(ext)) return 'video'
  return 'file'
}

class BlockBuilder {
  blocks: ChatBlock[] = []
  private seenMedia = new Set<string>()

  text(text: string) {
    if (text === '') return
    const last = this.blocks[this.blocks.length - 1]
    if (last && last.kind === 'text') last.text = `${last.text}\n${text}`
    else this.blocks.push({ kind: 'text', text })
  }

  media(source: string, mimeType?: string, objectType?: string) {
    if (source === '') return
    const key = `${mimeType ?? ''}\u0000${source}`
    if (this.seenMedia.has(key)) return
    this.seenMedia.add(key)
    const block: ChatBlock = { kind: mediaKind(source, mimeType, objectType), source }
    if (mimeType) block.mimeType = mimeType
    this.blocks.push(block)
  }

  hasText(from: number): boolean {
    return this.blocks.slice(from).some((b) => b.kind === 'text' && b.text !== '')
  }
}

function addText(builder: BlockBuilder, raw: string) {
  const text = raw.replace(NODE_CONTEXT_LINE, '').replace(/\r\n/gu, '\n')
  let gathered: string[] = []
  const flush = () => {
    builder.text(gathered.join('\n').trim())
    gathered = []
  }
  for (const line of text.split('\n')) {
    const media = MEDIA_LINE.exec(line)
    const refs = media ? mediaReferences(media[1]) : []
    if (refs.length === 0) {
      gathered.push(line)
      continue
    }
    for (const ref of refs) {
      flush()
      builder.media(ref)
    }
  }
  flush()
}

function str(value: unknown): string {
  return typeof value === 'string' ? value : ''
}

function addValue(builder: BlockBuilder, value: unknown) {
  if (typeof value === 'string') {
    addText(builder, value)
    return
  }
  if (Array.isArray(value)) {
    for (const item of value) addValue(builder, item)
    return
  }
  if (value === null || typeof value !== 'object') return
  const obj = value as Record<string, unknown>
  const type = str(obj.type)
  if (type === 'text' || type === 'input_text' || type === 'output_text') {
    addText(builder, str(obj.text))
    return
  }
  const source = obj.source !== null && typeof obj.source === 'object' ? (obj.source as Record<string, unknown>) : null
  const mimeType =
    str(obj.mediaType) || str(obj.media_type) || str(source?.mediaType) || str(source?.media_type) || undefined
  const imageUrl = (v: unknown) => (typeof v === 'string' ? v : v && typeof v === 'object' ? str((v as Record<string, unknown>).url) : '')
  if (type === 'image_url') {
    builder.media(imageUrl(obj.image_url), 'image/*', 'image')
    return
  }
  const start = builder.blocks.length
  if ('content' in obj) addValue(builder, obj.content)
  if (!builder.hasText(start) && typeof obj.text === 'string') addText(builder, obj.text)
  const mediaType = type === 'image' || type === 'audio' || type === 'video' ? type : undefined
  if (typeof obj.mediaUrl === 'string') builder.media(obj.mediaUrl, mimeType, mediaType)
  if (Array.isArray(obj.mediaUrls)) {
    for (const url of obj.mediaUrls) if (typeof url === 'string') builder.media(url, mimeType, mediaType)
  }
  if (typeof obj.url === 'string' && (!('content' in obj) || mediaType !== undefined)) {
    builder.media(obj.url, mimeType, mediaType)
  }
  if (obj.image_url !== undefined) builder.media(imageUrl(obj.image_url), mimeType ?? 'image/*', 'image')
  if (source) {
    if (typeof source.url === 'string') builder.media(source.url, mimeType, mediaType)
    else if (source.type === 'base64' && typeof source.data === 'string' && mimeType) {
      builder.media(`data:${mimeType};base64,${source.data}`, mimeType, mediaType)
    }
  }
}

/** The blocks of a message content (a text, a list of parts, or one part). */
export function contentToBlocks(content: unknown): ChatBlock[] {
  const builder = new BlockBuilder()
  addValue(builder, content)
  return builder.blocks
    .filter((b) => b.kind !== 'text' || b.text !== '')
    .map((b) => (b.kind === 'text' && APPROVAL_MARKER.test(b.text) ? { kind: 'text', text: APPROVAL_WAITING_TEXT } : b))
}

/** "media" for a data address, else the last part of the path (backslashes count as slashes). */
export function mediaFileName(source: string): string {
  if (source.startsWith('data:')) return 'media'
  const path = source.split(/[?#]/u)[0].replace(/\\/gu, '/')
  const parts = path.split('/').filter((p) => p !== '')
  return parts.length > 0 ? parts[parts.length - 1] : source
}

export type SourceKind = 'web' | 'inline' | 'local'

/** Web addresses open in the browser; data, blob and asset addresses are used as they are; else a local path. */
export function sourceKind(source: string): SourceKind {
  if (/^https?:\/\//iu.test(source)) return 'web'
  if (/^(data|blob|asset):/iu.test(source)) return 'inline'
  return 'local'
}

/**
 * How a block is shown. The page's policy loads no picture, sound or film from the web, so such a
 * reference is shown as a file button that opens it in the browser.
 */
export function shownKind(block: ChatBlock): ChatBlock['kind'] {
  if (block.kind === 'text' || block.kind === 'file') return block.kind
  return sourceKind(block.source) === 'web' ? 'file' : block.kind
}

/** The local path a file:// address or a plain path names. */
export function localPathOf(source: string): string {
  if (!source.startsWith('file://')) return source
  try {
    return decodeURIComponent(new URL(source).pathname)
  } catch {
    return source.slice('file://'.length)
  }
}

/** The address a block is shown from: web and inline sources as they are, local paths through `toAsset`. */
export function displaySource(source: string, toAsset: ((path: string) => string) | null): string {
  if (sourceKind(source) !== 'local') return source
  const path = localPathOf(source)
  return toAsset ? toAsset(path) : path
}

export function sameBlocks(a: readonly ChatBlock[], b: readonly ChatBlock[]): boolean {
  return JSON.stringify(a) === JSON.stringify(b)
}

/** The first text block (white space collapsed, not the welcome text) of the first user message that has one, else of any message. */
export function firstUserText(messages: readonly { sender: string; blocks: readonly ChatBlock[] }[], welcomeText: string): string {
  const textOf = (m: { blocks: readonly ChatBlock[] }) => {
    for (const b of m.blocks) {
      if (b.kind !== 'text') continue
      const t = b.text.replace(/\s+/gu, ' ').trim()
      if (t !== '' && t !== welcomeText) return t
    }
    return ''
  }
  for (const m of messages) if (m.sender === 'user' && textOf(m) !== '') return textOf(m)
  for (const m of messages) if (textOf(m) !== '') return textOf(m)
  return ''
}
