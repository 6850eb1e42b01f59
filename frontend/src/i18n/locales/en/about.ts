export default {
  'about.softwareTitle': 'About Norvix',
  'about.description': 'Norvix is a local LLM workbench: built on MLX, it downloads, loads, chats with, batches and tunes models on your own machine, and your data never leaves it.',
  'about.descriptionMore': 'It includes an OpenAI-compatible local API server, API key management, layered caches, monitoring and usage analytics, and secure HTTPS access from other devices.',
  'about.publisher': 'Publisher',
  'about.publisherName': 'Name',
  'about.website': 'Website',
} satisfies Record<string, string>;
