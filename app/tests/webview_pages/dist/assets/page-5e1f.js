// Records what reaches the page, for the test to read back.
window.moduleScriptRan = true;
window.receivedEvents = [];
window.__tallowmarchEvent = (name, payloadJson) => window.receivedEvents.push([name, payloadJson]);
window.policyViolations = [];
document.addEventListener('securitypolicyviolation', (event) => window.policyViolations.push([
  event.violatedDirective, event.blockedURI, event.originalPolicy
]));
const app = document.getElementById('app');
const heading = document.createElement('h1');
heading.style.color = '#e8b64c';
heading.textContent = 'Tallowmarch … ready';
app.replaceChildren(heading);
