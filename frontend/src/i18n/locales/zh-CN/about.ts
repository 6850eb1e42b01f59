export default {
  'about.softwareTitle': 'Norvix 软件介绍',
  'about.description': 'Norvix 是本地大模型工作台，基于 MLX 在本机完成模型下载、加载、对话、批处理与性能调优，数据不离开你的电脑。',
  'about.descriptionMore': '内置 OpenAI 兼容的本地 API 服务、API Key 管理、多级缓存、运行监控与使用分析，并可通过 HTTPS 安全地从其他设备访问。',
  'about.publisher': '发布者',
  'about.publisherName': '名称',
  'about.website': '网站',
} satisfies Record<string, string>;
