// The style sheet is imported here so that the build links it from the
// document as the bundle's one style-sheet file.
import './style.css';

import {invoke, listen} from './bridge';

// The latest Status the program published, as its JSON object; null until
// the first one arrives. The status views draw from it.
let currentStatus: unknown = null;

export function latestStatus(): unknown {
  return currentStatus;
}

// Listens before asking, so that no "status" event between the two is lost.
listen('status', (status) => {
  currentStatus = status;
});
invoke('status').then((status) => {
  if (status !== null && currentStatus === null) {
    currentStatus = status;
  }
}, () => {});
