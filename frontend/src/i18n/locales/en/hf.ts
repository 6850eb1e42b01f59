export default {
  'hf.memWarn': 'Q4 inference needs roughly {need} GB; about {avail} GB is available now, which may not be enough',
} satisfies Record<string, string>;
