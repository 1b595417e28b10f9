// Text the gateway itself puts into a session: the time stamp it writes before every message it
// passes to the agent, and the user-role messages it writes on its own (the prompt that hands a
// finished approved command back to the agent, its resume prompt after a restart, messages routed
// from other sessions). Neither is the user's, so neither is shown as the user's.

// "[Thu 2026-12-17 15:23 UTC] " before the text (weekday, date, time, zone).
const TIME_STAMP_PREFIX = /^\[[A-Za-z]{3} \d{4}-\d{2}-\d{2} \d{2}:\d{2}[^\]\n]*\] */u

// The first words of the user-role messages the gateway writes itself.
const INJECTED_OPENINGS = [
  'An async command the user already approved has completed.',
  'An async command did not run.',
  '[System] Your previous turn was interrupted by a gateway restart',
  '[Inter-session message]',
]

// Input marked as coming from another session or from the gateway's own machinery.
const INJECTED_PROVENANCE = new Set(['inter_session', 'internal_system'])

export function stripTimeStamp(text: string): string {
  return text.replace(TIME_STAMP_PREFIX, '')
}

function firstText(content: unknown): string {
  if (typeof content === 'string') return content
  if (Array.isArray(content)) {
    for (const part of content) {
      const text = firstText(part)
      if (text !== '') return text
    }
    return ''
  }
  if (content !== null && typeof content === 'object') {
    const part = content as Record<string, unknown>
    if (typeof part.text === 'string') return part.text
  }
  return ''
}

/** A user-role history message that the gateway wrote on its own. */
export function isInjectedUserMessage(message: Record<string, unknown>): boolean {
  if (message.role !== 'user') return false
  const provenance = message.provenance as { kind?: unknown } | null | undefined
  if (provenance && typeof provenance === 'object' && INJECTED_PROVENANCE.has(String(provenance.kind))) return true
  const text = stripTimeStamp(firstText('content' in message ? message.content : message.text).trimStart())
  return INJECTED_OPENINGS.some((opening) => text.startsWith(opening))
}

/** The user's content without the gateway's time stamp before its first text. */
export function withoutTimeStamp(content: unknown): unknown {
  if (typeof content === 'string') return stripTimeStamp(content)
  if (!Array.isArray(content)) return content
  let done = false
  return content.map((part) => {
    if (done || part === null || typeof part !== 'object') return part
    const p = part as Record<string, unknown>
    if (typeof p.text !== 'string') return part
    done = true
    return { ...p, text: stripTimeStamp(p.text) }
  })
}

/** Session texts the gateway derives from the first or last message: without the time stamp, and
 * empty when the message is one the gateway wrote itself. */
export function userFacingSessionText(text: string): string {
  const stripped = stripTimeStamp(text.trimStart())
  return INJECTED_OPENINGS.some((opening) => stripped.startsWith(opening)) ? '' : stripped
}
