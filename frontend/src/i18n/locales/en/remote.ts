export default {
  'remote.err.port': 'Enter a valid port (1–65535)',
  'remote.err.emptyData': 'The remote-access status came back empty',
  'remote.err.ipc': 'Could not read the remote-access status',
} satisfies Record<string, string>;
