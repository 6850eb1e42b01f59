export default {
  'hf.memWarn': 'Q4 inference needs roughly {need} GB; about {avail} GB is available now, which may not be enough',
  'hf.task.resume': 'Resume',
  'hf.task.start': 'Start',
  'hf.task.resumeIncomplete': 'Finish download',
} satisfies Record<string, string>;
