import { describe, expect, it } from 'vitest'
import {
  APPROVAL_WAITING_TEXT,
  cleanReference,
  contentToBlocks,
  displaySource,
  looksLikeMedia,
  mediaFileName,
  mediaReferences,
  sourceKind,
} from '../../src/features/chat/content'

describe('content to blocks', () => {
  it.each([
    ['plain text', '你好\n世界', [{ kind: 'text', text: '你好\n世界' }]],
    ['CRLF and trimming', '  a\r\nb  \r\n', [{ kind: 'text', text: 'a\nb' }]],
    [
      'a MEDIA line with a relative png splits the text',
      '看这张图\nMEDIA: ./out/chart.png\n完成',
      [
        { kind: 'text', text: '看这张图' },
        { kind: 'image', source: './out/chart.png' },
        { kind: 'text', text: '完成' },
      ],
    ],
    ['MEDIA with a plain word stays text', 'MEDIA: hello', [{ kind: 'text', text: 'MEDIA: hello' }]],
    [
      'quoted value with blanks, lower-case marker',
      'media :  "/tmp/my file.mp3"',
      [{ kind: 'audio', source: '/tmp/my file.mp3' }],
    ],
    [
      'several tokens, punctuation cleaned',
      'MEDIA: (https://x.test/a.mp4), C:\\data\\b.pdf.',
      [
        { kind: 'video', source: 'https://x.test/a.mp4' },
        { kind: 'file', source: 'C:\\data\\b.pdf' },
      ],
    ],
    ['a data URL counts by its type', 'MEDIA: data:image/png;base64,AAA', [{ kind: 'image', source: 'data:image/png;base64,AAA' }]],
    [
      'node-context line removed',
      '[[BELQO_REMOTE_NODE_CONTEXT node="a" nodeId="n1" ]]\n  列出文件',
      [{ kind: 'text', text: '列出文件' }],
    ],
    ['approval marker replaced', 'Approval required (id 9f3a2b) to run ls', [{ kind: 'text', text: APPROVAL_WAITING_TEXT }]],
    ['blank text gives nothing', '   \n  ', []],
  ])('%s', (_name, content, blocks) => {
    expect(contentToBlocks(content)).toEqual(blocks)
  })

  it.each([
    [
      'text parts of every flavour join into one block',
      [
        { type: 'text', text: 'a' },
        { type: 'output_text', text: 'b' },
      ],
      [{ kind: 'text', text: 'a\nb' }],
    ],
    [
      'image_url as a text or an object',
      [
        { type: 'image_url', image_url: 'https://x.test/1.png' },
        { type: 'image_url', image_url: { url: 'https://x.test/2' } },
      ],
      [
        { kind: 'image', source: 'https://x.test/1.png', mimeType: 'image/*' },
        { kind: 'image', source: 'https://x.test/2', mimeType: 'image/*' },
      ],
    ],
    [
      'base64 source with a media type',
      { type: 'image', source: { type: 'base64', media_type: 'image/jpeg', data: 'QUJD' } },
      [{ kind: 'image', source: 'data:image/jpeg;base64,QUJD', mimeType: 'image/jpeg' }],
    ],
    [
      'media fields once per type and source; url ignored beside content',
      { content: 'x', mediaUrl: '/a/b.wav', mediaUrls: ['/a/b.wav', 7, '/a/c.txt'], url: '/not/me.png' },
      [
        { kind: 'text', text: 'x' },
        { kind: 'audio', source: '/a/b.wav' },
        { kind: 'file', source: '/a/c.txt' },
      ],
    ],
    ['text used only when content gave none', { content: [], text: 'fallback' }, [{ kind: 'text', text: 'fallback' }]],
    ['numbers and nulls are nothing', [null, 3, { type: 'unknown' }], []],
  ])('%s', (_name, content, blocks) => {
    expect(contentToBlocks(content)).toEqual(blocks)
  })

  it('keeps markup as plain text', () => {
    expect(contentToBlocks('<img src=x onerror=alert(1)> **bold**')).toEqual([
      { kind: 'text', text: '<img src=x onerror=alert(1)> **bold**' },
    ])
  })
})

describe('media references', () => {
  it.each([
    ['https://a.test/x', true],
    ['HTTP://A.TEST', true],
    ['file:///tmp/a', true],
    ['~/a', true],
    ['\\\\server\\share', true],
    ['D:/x', true],
    ['report.pdf?download=1', true],
    ['name.toolongextension1', false],
    ['hello', false],
    ['', false],
  ])('%j looks like media: %j', (value, expected) => {
    expect(looksLikeMedia(value)).toBe(expected)
  })

  it.each([
    ['"`/a.png`"', '/a.png'],
    ['[/a.png]!', '/a.png'],
    ['<https://x.test/a.png>', 'https://x.test/a.png'],
  ])('cleans %j', (raw, clean) => {
    expect(cleanReference(raw)).toBe(clean)
  })

  it('a quoted value is one reference even with blanks', () => {
    expect(mediaReferences("'/my docs/a b.png'")).toEqual(['/my docs/a b.png'])
    expect(mediaReferences('just words here')).toEqual([])
  })

  it.each([
    ['data:image/png;base64,xx', 'media'],
    ['C:\\Users\\me\\pic.png', 'pic.png'],
    ['https://x.test/dir/file.mp4?x=1', 'file.mp4'],
  ])('file name of %j is %j', (source, name) => {
    expect(mediaFileName(source)).toBe(name)
  })

  it('shows local paths through the asset protocol and leaves the rest alone', () => {
    const toAsset = (p: string) => `asset://localhost/${encodeURIComponent(p)}`
    expect(displaySource('/home/u/a.png', toAsset)).toBe('asset://localhost/%2Fhome%2Fu%2Fa.png')
    expect(displaySource('file:///home/u/a%20b.png', toAsset)).toBe('asset://localhost/%2Fhome%2Fu%2Fa%20b.png')
    expect(displaySource('https://x.test/a.png', toAsset)).toBe('https://x.test/a.png')
    expect(displaySource('blob:abc', toAsset)).toBe('blob:abc')
    expect(sourceKind('/etc/passwd')).toBe('local')
    expect(sourceKind('data:text/plain,x')).toBe('inline')
  })
})
