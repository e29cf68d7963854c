// The page's runtime configuration. The build fills in the backend values; the shell's policy names
// the same backend origin.
globalThis.__VARNOCK_WEB_CONFIG__ = Object.freeze({
  environment: 'production',
  ostrelUrl: '@VARNOCK_BACKEND_ORIGIN@',
  ostrelPublishableKey: '@VARNOCK_BACKEND_PUBLISHABLE_KEY@',
  operationsEnabled: true,
});
