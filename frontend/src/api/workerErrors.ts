// Inference failures reach the page as "code|message": the core's or the
// worker's stable code and an English message. The page says the reason in
// its own words for the codes it knows, and for any other code shows the
// message without the code.

const KNOWN_CODES = [
  'ipc_connect_timeout',
  'ipc_read_timeout',
  'worker_desync',
  'no_visible_content',
  'stream_timeout',
  'mlx_script_missing',
  'python_exit',
  'ipc_error',
  'worker_load',
  'worker_batch',
  'worker_no_vlm',
  'resident_no_images',
  'resident_no_multimodal',
  'missing_mlx_vlm',
  'mlx_vlm_runtime',
  'missing_mlx_lm',
  'gguf_file_mlx_lm',
  'invalid_logit_bias',
  'model_not_loaded',
] as const;

// The code of a "code|message" text (lower-case letters, digits and "_"
// before the first "|"), else null.
export function workerErrorCode(text: string): string | null {
  const bar = text.indexOf('|');
  if (bar <= 0) return null;
  const code = text.slice(0, bar);
  return /^[a-z][a-z0-9_]*$/.test(code) ? code : null;
}

// The text a page shows for an inference failure, in the UI's language where
// the code is known.
export function workerErrorText(text: string, t: (key: string) => string): string {
  const code = workerErrorCode(text);
  if (code === null) return text;
  if ((KNOWN_CODES as readonly string[]).includes(code)) return t(`app.workerError.${code}`);
  return text.slice(code.length + 1).trim() || code;
}
