export default {
  'app.logs.empty': 'No log entries yet',
  'app.logs.noMatches': 'No entries match the filters',
  'app.logs.noTime': '(no time)',
  'app.logs.problemsOnly': 'Errors and warnings only',
  'app.logs.origin.user': 'User',
  'app.logs.origin.system': 'System',
  'app.logs.status.normal': 'Normal',
  'app.logs.status.warning': 'Warning',
  'app.logs.status.error': 'Error',
} satisfies Record<string, string>;
