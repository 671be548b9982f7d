export * from './money';
export * from './react';
export * from './MoneyInput';
