// Dragging the window by blank areas of the page, and keeping the window title in step with the page.

import { inShell, windowOps } from '../bridge'

const NO_DRAG_SELECTOR = [
  'button',
  'a',
  'input',
  'textarea',
  'select',
  'label',
  'summary',
  '[role="button"]',
  '[role="link"]',
  '[contenteditable]:not([contenteditable="false"])',
  '[data-no-drag]',
].join(',')

export function isNoDragTarget(target: EventTarget | null): boolean {
  const element = target as Element | null
  if (!element || typeof element.closest !== 'function') return true
  return element.closest(NO_DRAG_SELECTOR) !== null
}

/** A left-button press on a blank area starts moving the window. */
export function startWindowDrag(event: MouseEvent): void {
  if (event.button !== 0 || isNoDragTarget(event.target) || !inShell()) return
  windowOps.startDragging().catch((error) => console.error('[Window] Failed to start dragging:', error))
}

export function syncWindowTitle(title: string): void {
  document.title = title
  if (!inShell()) return
  windowOps.setTitle(title).catch((error) => console.error('[App] Failed to sync window title:', error))
}
