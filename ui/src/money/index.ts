export * from './money';
export * from './react';
