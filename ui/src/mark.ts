// The program's mark, the same shapes the tray icon draws, as an image
// address the page's content-security policy admits.
const MARK_SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">' +
    '<path fill="#e8b64c" d="M16 36H48V60H16ZM32 4L42 20L38 30H26L22 20Z"/></svg>';

export const markImage = `data:image/svg+xml,${encodeURIComponent(MARK_SVG)}`;
