import { describe, expect, it } from 'vitest';

import {
  type FileInfo,
  addAttachments,
  attachmentKind,
  attachmentMimeType,
  attachmentSizeLimit,
  bytesToBase64,
  cutErrorText,
  imageTargetSize,
  isAcceptedFile,
} from './attachments';
import type { ChatAttachment } from './message';

const MIB = 1024 * 1024;

describe('file rules', () => {
  it.each([
    { name: 'photo.PNG', type: 'image/png', kind: 'image', mime: 'image/png', limit: 15 * MIB },
    { name: 'scan.heic', type: '', kind: 'image', mime: 'image/jpeg', limit: 15 * MIB },
    { name: 'clip.mov', type: '', kind: 'video', mime: 'video/quicktime', limit: 35 * MIB },
    { name: 'clip.m4v', type: 'application/octet-stream', kind: 'video', mime: 'video/mp4', limit: 35 * MIB },
    { name: 'clip.mkv', type: '', kind: 'video', mime: 'video/x-matroska', limit: 35 * MIB },
    { name: 'voice.m4a', type: '', kind: 'audio', mime: 'audio/mp4', limit: 25 * MIB },
    { name: 'voice.aif', type: '', kind: 'audio', mime: 'audio/aiff', limit: 25 * MIB },
    { name: 'noise.bin', type: 'audio/x-custom', kind: 'audio', mime: 'audio/x-custom', limit: 25 * MIB },
    { name: 'server.ndjson', type: '', kind: 'document', mime: 'text/plain', limit: 20 * MIB },
    { name: 'run.err', type: '', kind: 'document', mime: 'text/plain', limit: 20 * MIB },
    { name: 'notes.markdown', type: '', kind: 'document', mime: 'text/markdown', limit: 8 * MIB },
    { name: 'report.docx', type: '', kind: 'document', mime: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', limit: 8 * MIB },
    { name: 'paper.pdf', type: 'application/octet-stream', kind: 'document', mime: 'application/pdf', limit: 8 * MIB },
    { name: 'main.rs', type: '', kind: 'document', mime: 'application/octet-stream', limit: 8 * MIB },
  ])('$name ($type)', ({ name, type, kind, mime, limit }) => {
    const file = { name, type };
    expect(isAcceptedFile(file)).toBe(true);
    expect(attachmentKind(file)).toBe(kind);
    expect(attachmentMimeType(file)).toBe(mime);
    expect(attachmentSizeLimit(file)).toBe(limit);
  });

  it.each([
    { name: 'tool.exe', type: 'application/x-msdownload' },
    { name: 'archive.zip', type: '' },
    { name: 'README', type: '' },
  ])('$name is not accepted', (file) => {
    expect(isAcceptedFile(file)).toBe(false);
  });

  it('cuts long error texts at 180 characters', () => {
    expect(cutErrorText('x'.repeat(180))).toBe('x'.repeat(180));
    expect(cutErrorText('x'.repeat(181))).toBe(`${'x'.repeat(180)}…`);
  });
});

type FakeFile = FileInfo & { bytes: number; fail?: string };

function files(count: number, template: Partial<FakeFile> = {}): FakeFile[] {
  return Array.from({ length: count }, (_, i) => ({ name: `f${i}.txt`, type: 'text/plain', size: 10, bytes: 3, ...template }));
}

// Encodes a file as a Base64 text whose decoded size is the file's `bytes`.
async function encode(file: FakeFile, _kind: string, mimeType: string) {
  if (file.fail) throw new Error(file.fail);
  return { mimeType, dataBase64: 'A'.repeat(Math.ceil((file.bytes * 4) / 3)) };
}

function ids() {
  let n = 0;
  return () => `id${++n}`;
}

describe('adding files', () => {
  it('keeps twelve of thirteen files and refuses the thirteenth with the limit message', async () => {
    const result = await addAttachments([], files(13), encode, ids());
    expect(result.attachments.map((a) => a.name)).toEqual(files(12).map((f) => f.name));
    expect(result.notices).toEqual([
      { kind: 'warning', title: { key: 'chat.attach.limitTitle' }, messageRef: { key: 'chat.attach.limitMsg', params: { n: 12 } } },
    ]);
  });

  it('counts the attachments already pending', async () => {
    const pending: ChatAttachment[] = Array.from({ length: 11 }, (_, i) => ({ id: `p${i}`, kind: 'document', mimeType: 'text/plain', dataBase64: 'AAAA' }));
    const result = await addAttachments(pending, files(2), encode, ids());
    expect(result.attachments).toHaveLength(12);
    expect(result.notices.map((n) => n.title.key)).toEqual(['chat.attach.limitTitle']);
  });

  it('skips an oversized file and goes on with the next', async () => {
    const batch = [files(1, { name: 'big.txt', size: 8 * MIB + 1 })[0], files(1, { name: 'ok.txt', size: 8 * MIB })[0]];
    const result = await addAttachments([], batch, encode, ids());
    expect(result.attachments.map((a) => a.name)).toEqual(['ok.txt']);
    expect(result.notices).toEqual([{ kind: 'warning', title: { key: 'chat.attach.tooLarge' }, message: 'big.txt' }]);
  });

  it('refuses the file that passes the 48 MiB budget and stops adding', async () => {
    const batch = [
      { name: 'a.mp4', type: 'video/mp4', size: 30 * MIB, bytes: 30 * MIB },
      { name: 'b.mp4', type: 'video/mp4', size: 20 * MIB, bytes: 20 * MIB },
      { name: 'c.txt', type: 'text/plain', size: 1, bytes: 1 },
    ];
    const result = await addAttachments([], batch, encode, ids());
    expect(result.attachments.map((a) => a.name)).toEqual(['a.mp4']);
    expect(result.notices).toEqual([{ kind: 'error', title: { key: 'chat.attach.failedTitle' }, messageRef: { key: 'chat.attach.overBudget' } }]);
  });

  it('reports a file that cannot be read and keeps the others, with their kind and MIME type', async () => {
    const batch = [
      { name: 'broken.pdf', type: '', size: 5, bytes: 5, fail: 'read error '.repeat(30) },
      { name: 'song.flac', type: '', size: 5, bytes: 5 },
      { name: 'virus.exe', type: '', size: 5, bytes: 5 },
    ];
    const result = await addAttachments([], batch, encode, ids());
    expect(result.attachments).toEqual([{ id: 'id1', kind: 'audio', mimeType: 'audio/flac', dataBase64: 'AAAAAAA', name: 'song.flac' }]);
    expect(result.notices).toHaveLength(1);
    expect(result.notices[0].title.key).toBe('chat.attach.failedTitle');
    expect(result.notices[0].messageRef?.params?.error).toBe(`${'read error '.repeat(30).slice(0, 180)}…`);
  });
});

describe('image redraw size', () => {
  it.each([
    [4000, 3000, 2048, 1536],
    [3000, 4000, 1536, 2048],
    [2048, 1000, 2048, 1000],
    [640, 480, 640, 480],
    [10000, 3, 2048, 1],
  ])('%d×%d → %d×%d', (w, h, tw, th) => {
    expect(imageTargetSize(w, h)).toEqual({ width: tw, height: th });
  });
});

it('encodes bytes as standard Base64 across chunk boundaries', () => {
  const bytes = Uint8Array.from({ length: 0x8000 * 2 + 5 }, (_, i) => (i * 7) % 256);
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  expect(atob(bytesToBase64(bytes)) === binary).toBe(true);
  expect(bytesToBase64(new Uint8Array([0xfb, 0xff]))).toBe('+/8=');
});
