// The entries of the PDF library's engine the invoice renderer uses.
declare module 'pdfkit' {
  export const registerStdFonts: ((...fonts: unknown[]) => void) | undefined;
}
declare module 'pdfkit/standard-fonts/Helvetica' {
  const metrics: unknown;
  export default metrics;
}
declare module 'pdfkit/standard-fonts/HelveticaBold' {
  const metrics: unknown;
  export default metrics;
}
