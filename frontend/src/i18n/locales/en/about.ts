export default {
  'about.softwareTitle': 'About Norvix',
} satisfies Record<string, string>;
