export default {
  'about.softwareTitle': 'Norvix 软件介绍',
} satisfies Record<string, string>;
