// The HTML pages a person sees: the document list and the page that sends a
// fresh edit request after the agent was refused its credentials.

function esc(text) {
  return String(text ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

const STYLE = `body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}
td,th{border:1px solid #ccc;padding:.3em .6em;text-align:left}a{margin-right:.6em}
form.inline{display:inline;margin:0}`;

// rows: [{ doc, links: {edit, view, attach, attachLinks, oneoffixx, docugate} }]
export function indexPage({ user, rows }) {
  const body = rows.map(({ doc, links }) => `<tr>
  <td>${esc(doc.id)}</td><td>${esc(doc.title)}</td><td>${esc(doc.filename)}</td>
  <td>${doc.version}</td>
  <td>${doc.checkedOutBy ? `checked out by ${esc(doc.checkedOutBy)}${doc.hasPendingChanges ? ' (changed)' : ''}` : ''}</td>
  <td><a class="edit" href="${esc(links.edit)}">Edit</a><a class="view" href="${esc(links.view)}">View</a><a class="attach" href="${esc(links.attach)}">Attach</a><a class="attach-links" href="${esc(links.attachLinks)}">Send link</a><a class="oneoffixx" href="${esc(links.oneoffixx)}">Oneoffixx</a><a class="docugate" href="${esc(links.docugate)}">Docugate</a></td>
  <td><form class="inline" method="post" action="/documents/${esc(doc.id)}/kind">
    <select name="kind">
      <option value="json"${doc.kind === 'json' ? ' selected' : ''}>JSON interface</option>
      <option value="form"${doc.kind === 'form' ? ' selected' : ''}>form / WebDAV interface</option>
    </select><button type="submit">Set</button></form></td>
</tr>`).join('\n');
  return `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Dovrin development server</title><style>${STYLE}</style></head>
<body>
<h1>Documents</h1>
<form method="get" action="/">User: <input name="user" value="${esc(user)}"> <button type="submit">Switch</button></form>
<table>
<tr><th>Id</th><th>Title</th><th>File</th><th>Version</th><th>State</th><th>Open</th><th>Interface</th></tr>
${body}
</table>
<h2>New document</h2>
<form method="post" action="/documents">
  Title: <input name="title" value="Neues Dokument">
  File name: <input name="filename" value="Neues Dokument.docx">
  <select name="kind"><option value="json">JSON interface</option><option value="form">form / WebDAV interface</option></select>
  <button type="submit">Create empty document</button>
</form>
</body></html>
`;
}

export function reauthPage({ doc, user, link }) {
  return `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Open ${esc(doc.title)} again</title><style>${STYLE}</style></head>
<body>
<h1>${esc(doc.title)}</h1>
<p>Your credentials were renewed for user ${esc(user)}. The document opens in Dovrin again;
if nothing happens, <a id="reopen" href="${esc(link)}">open it here</a>.</p>
<script>window.location.href = document.getElementById('reopen').href;</script>
</body></html>
`;
}
