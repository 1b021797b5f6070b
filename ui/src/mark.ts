// The program's mark, the one drawing the tray icon and the program's icons
// are rendered from, as an image address the page's content-security policy
// admits.
import markSvg from '../../app/icons/mark.svg?raw';

export const markImage = `data:image/svg+xml,${encodeURIComponent(markSvg.trim())}`;
