// QR codes drawn by the page itself (error-correction level M, with a quiet zone), as an image address for
// an <img src>.

import qrcode from 'qrcode-generator'

const QUIET_ZONE_MODULES = 4

// Addresses may carry non-ASCII text; encode them as UTF-8 bytes.
const encoder = new TextEncoder()
qrcode.stringToBytes = (s: string) => Array.from(encoder.encode(s))

/** A GIF data URL of the code for `text`, scaled so that it is about `size` pixels wide. */
export function qrImageUrl(text: string, size: number): string {
  const qr = qrcode(0, 'M')
  qr.addData(text, 'Byte')
  qr.make()
  const modules = qr.getModuleCount() + 2 * QUIET_ZONE_MODULES
  const cell = Math.max(1, Math.floor(size / modules))
  return qr.createDataURL(cell, cell * QUIET_ZONE_MODULES)
}
