export * from './i18n';
export * from './react';
export * from './dates';
export * from './names';
