// Settings of this build.
declare const __TOLVARIN_BUILD_ID__: string;

// The release tag shown beside the application version.
export const BUILD_ID: string = typeof __TOLVARIN_BUILD_ID__ === 'string' ? __TOLVARIN_BUILD_ID__ : 'v0.0.0';
export const WEBSITE_URL = 'https://tolvarin.app';
export const SUPPORT_EMAIL = 'support@tolvarin.app';
