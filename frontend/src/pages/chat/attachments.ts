// Which files a chat message may carry, as what kind and MIME type, how large,
// and the order in which adding them is refused.

import type { AttachmentKind, ChatAttachment, Notice } from './message';
import { overAttachmentBudget } from './request';

export const MAX_ATTACHMENTS = 12;
const MIB = 1024 * 1024;

const IMAGE_EXTENSIONS = ['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'heic', 'avif', 'tif', 'tiff', 'svg'];
const VIDEO_EXTENSIONS = ['mp4', 'webm', 'mov', 'm4v', 'mkv', 'avi'];
const AUDIO_EXTENSIONS = ['mp3', 'wav', 'm4a', 'aac', 'flac', 'ogg', 'opus', 'aif', 'aiff', 'wma'];
const LOG_EXTENSIONS = ['log', 'jsonl', 'ndjson', 'out', 'err'];
// Files accepted by name besides any image, video or audio file.
const ACCEPTED_EXTENSIONS = [
  'mp3', 'wav', 'm4a', 'aac', 'flac', 'ogg', 'opus', 'aiff', 'wma', 'pdf', 'doc', 'docx', 'txt', 'md', 'markdown',
  'log', 'jsonl', 'ndjson', 'out', 'err', 'csv', 'json', 'xml', 'html', 'htm', 'py', 'ts', 'tsx', 'rs', 'toml', 'yaml', 'yml',
];

// The file picker's accept list.
export const ACCEPT_ATTRIBUTE = ['image/*', 'video/*', 'audio/*', ...ACCEPTED_EXTENSIONS.map((e) => `.${e}`)].join(',');

const SIZE_LIMITS: Record<AttachmentKind | 'log', number> = {
  image: 15 * MIB,
  video: 35 * MIB,
  audio: 25 * MIB,
  log: 20 * MIB,
  document: 8 * MIB,
};

const FALLBACK_MIME: Record<string, string> = {
  webm: 'video/webm',
  mov: 'video/quicktime',
  mkv: 'video/x-matroska',
  avi: 'video/x-msvideo',
  mp3: 'audio/mpeg',
  wav: 'audio/wav',
  m4a: 'audio/mp4',
  aac: 'audio/aac',
  flac: 'audio/flac',
  ogg: 'audio/ogg',
  opus: 'audio/opus',
  aif: 'audio/aiff',
  aiff: 'audio/aiff',
  wma: 'audio/x-ms-wma',
  pdf: 'application/pdf',
  docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
  doc: 'application/msword',
  md: 'text/markdown',
  markdown: 'text/markdown',
  txt: 'text/plain',
  ...Object.fromEntries(LOG_EXTENSIONS.map((e) => [e, 'text/plain'])),
};

const ERROR_TEXT_LIMIT = 180;

// What the page knows of a chosen file before reading it.
export interface FileInfo {
  name: string;
  type: string;
  size: number;
}

function extension(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
}

export function attachmentKind(file: Pick<FileInfo, 'name' | 'type'>): AttachmentKind {
  const type = file.type.toLowerCase();
  if (type.startsWith('image/')) return 'image';
  if (type.startsWith('video/')) return 'video';
  if (type.startsWith('audio/')) return 'audio';
  const ext = extension(file.name);
  if (IMAGE_EXTENSIONS.includes(ext)) return 'image';
  if (VIDEO_EXTENSIONS.includes(ext)) return 'video';
  if (AUDIO_EXTENSIONS.includes(ext)) return 'audio';
  return 'document';
}

export function isAcceptedFile(file: Pick<FileInfo, 'name' | 'type'>): boolean {
  return attachmentKind(file) !== 'document' || ACCEPTED_EXTENSIONS.includes(extension(file.name));
}

export function attachmentSizeLimit(file: Pick<FileInfo, 'name' | 'type'>): number {
  const kind = attachmentKind(file);
  if (kind === 'document' && LOG_EXTENSIONS.includes(extension(file.name))) return SIZE_LIMITS.log;
  return SIZE_LIMITS[kind];
}

// The MIME type sent with the file: its own unless it gives none or only the
// generic binary type.
export function attachmentMimeType(file: Pick<FileInfo, 'name' | 'type'>): string {
  const own = file.type.trim();
  if (own !== '' && own.toLowerCase() !== 'application/octet-stream') return own;
  const kind = attachmentKind(file);
  if (kind === 'image') return 'image/jpeg';
  const ext = extension(file.name);
  if (kind === 'video') return FALLBACK_MIME[ext]?.startsWith('video/') ? FALLBACK_MIME[ext] : 'video/mp4';
  return FALLBACK_MIME[ext] ?? 'application/octet-stream';
}

export function cutErrorText(text: string): string {
  return text.length > ERROR_TEXT_LIMIT ? `${text.slice(0, ERROR_TEXT_LIMIT)}…` : text;
}

export function budgetNotice(): Notice {
  return { kind: 'error', title: { key: 'chat.attach.failedTitle' }, messageRef: { key: 'chat.attach.overBudget' } };
}

// Reads a file into the attachment's bytes: images are redrawn as JPEG by the
// page, other files encoded as they are.
export type EncodeFile<F> = (file: F, kind: AttachmentKind, mimeType: string) => Promise<{ mimeType: string; dataBase64: string }>;

// Adds files to the pending attachments in order. Files of a kind not
// accepted are passed over; a file over its size limit or one that cannot be
// read is skipped with a notice; reaching the count limit or the byte budget
// refuses that file and stops.
export async function addAttachments<F extends FileInfo>(
  pending: readonly ChatAttachment[],
  files: readonly F[],
  encode: EncodeFile<F>,
  newId: () => string,
): Promise<{ attachments: ChatAttachment[]; notices: Notice[] }> {
  const attachments = [...pending];
  const notices: Notice[] = [];
  for (const file of files) {
    if (attachments.length >= MAX_ATTACHMENTS) {
      notices.push({
        kind: 'warning',
        title: { key: 'chat.attach.limitTitle' },
        messageRef: { key: 'chat.attach.limitMsg', params: { n: MAX_ATTACHMENTS } },
      });
      break;
    }
    if (!isAcceptedFile(file)) continue;
    if (file.size > attachmentSizeLimit(file)) {
      notices.push({ kind: 'warning', title: { key: 'chat.attach.tooLarge' }, message: file.name });
      continue;
    }
    const kind = attachmentKind(file);
    let encoded: { mimeType: string; dataBase64: string };
    try {
      encoded = await encode(file, kind, attachmentMimeType(file));
    } catch (e) {
      notices.push({
        kind: 'error',
        title: { key: 'chat.attach.failedTitle' },
        messageRef: { key: 'chat.attach.failedMsg', params: { error: cutErrorText(e instanceof Error ? e.message : String(e)) } },
      });
      continue;
    }
    const next: ChatAttachment = { id: newId(), kind, mimeType: encoded.mimeType, dataBase64: encoded.dataBase64, name: file.name };
    if (overAttachmentBudget([...attachments, next])) {
      notices.push(budgetNotice());
      break;
    }
    attachments.push(next);
  }
  return { attachments, notices };
}

// Standard Base64 of raw bytes (the page reads files into byte arrays).
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return btoa(binary);
}

export const IMAGE_MAX_SIDE = 2048;
export const IMAGE_JPEG_QUALITY = 0.82;

// The size an image is redrawn at: the longer side at most 2048 pixels, the
// proportions kept.
export function imageTargetSize(width: number, height: number): { width: number; height: number } {
  const longer = Math.max(width, height);
  if (longer <= IMAGE_MAX_SIDE) return { width, height };
  const scale = IMAGE_MAX_SIDE / longer;
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}
