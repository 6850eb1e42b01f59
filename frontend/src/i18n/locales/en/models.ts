export default {
  'app.models.api.addrDefault': 'Default address',
  'app.models.api.addrLoopback': 'Loopback',
  'app.models.api.addrLan': 'LAN {ip}',
} satisfies Record<string, string>;
