// Reading a chosen file into attachment bytes. Images are decoded and redrawn
// on a canvas, the longer side at most 2048 px, as JPEG at quality 0.82; when
// that fails the file's own bytes are kept.

import { IMAGE_JPEG_QUALITY, bytesToBase64, imageTargetSize } from './attachments';
import type { AttachmentKind } from './message';

async function redrawAsJpeg(file: Blob): Promise<string> {
  const bitmap = await createImageBitmap(file);
  try {
    const { width, height } = imageTargetSize(bitmap.width, bitmap.height);
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext('2d');
    if (!context) throw new Error('canvas 2d context unavailable');
    context.drawImage(bitmap, 0, 0, width, height);
    const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/jpeg', IMAGE_JPEG_QUALITY));
    if (!blob) throw new Error('JPEG encoding failed');
    return bytesToBase64(new Uint8Array(await blob.arrayBuffer()));
  } finally {
    bitmap.close();
  }
}

export async function encodeFile(file: File, kind: AttachmentKind, mimeType: string): Promise<{ mimeType: string; dataBase64: string }> {
  if (kind === 'image') {
    try {
      return { mimeType: 'image/jpeg', dataBase64: await redrawAsJpeg(file) };
    } catch {
      // Kept as it came.
    }
  }
  return { mimeType, dataBase64: bytesToBase64(new Uint8Array(await file.arrayBuffer())) };
}
