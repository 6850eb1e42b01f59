export default {
  'app.models.api.addrDefault': '默认地址',
  'app.models.api.addrLoopback': '本机回环',
  'app.models.api.addrLan': '局域网 {ip}',
} satisfies Record<string, string>;
