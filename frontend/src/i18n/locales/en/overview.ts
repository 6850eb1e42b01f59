export default {
  'overview.chatModel.none': 'None selected',
  'overview.engine.empty': 'No model is loaded in the engine',
  'overview.engine.chatNotLoaded': 'The chat model {name} is not loaded in the engine; load it again from model management.',
  'overview.turns.totals': 'Requests {req} · failed {err}',
} satisfies Record<string, string>;
