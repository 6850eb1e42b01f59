export default {
  'batch.needPrompt': 'Enter a prompt',
  'batch.needRequests': 'Add a request first',
  'batch.needModel': 'Load a model first',
  'batch.done': 'Batch finished: {ok}/{total}',
  'batch.failed': 'Batch failed',
  'batch.sample.1': 'Introduce yourself in three sentences.',
  'batch.sample.2': 'Translate "The weather is lovely today" into Chinese.',
  'batch.sample.3': 'Name three common sorting algorithms and describe each in one sentence.',
  'batch.sample.4': 'Write a four-line poem about autumn.',
  'batch.sample.5': 'Explain what the HTTP status code 404 means.',
} satisfies Record<string, string>;
