export default {
  'app.cache.layerEmpty': 'Nothing counted in this layer yet',
  'app.cache.l3EmptyHint': 'The application cache holds no business-cache files yet; recommendations, searches and similar features create them over time',
  'app.cache.bizCountersSinceStart': 'Business-cache hits and misses are counted since this process started',
  'app.cache.truncated': 'Too many files: the scan stopped early, so the figures may be low',
} satisfies Record<string, string>;
