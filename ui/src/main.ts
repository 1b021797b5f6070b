// The style sheet is imported here so that the build links it from the
// document as the bundle's one style-sheet file.
import './style.css';

import {startPage} from './frame';

void startPage();
