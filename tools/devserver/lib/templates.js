// The files handed to the two template products: the Oneoffixx connect file
// and the Docugate description file. Both name the new document's title and
// carry what the agent rewrites (where to save, what to start afterwards).

function esc(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// Oneoffixx: the agent replaces the SaveAs "Filename" and the InvokeProcess
// "Arguments", which carry "dv:" and a checkout token of the new document.
export function connectXml(doc, checkoutToken) {
  return `<?xml version="1.0" encoding="utf-8"?>
<OneOffixxConnectBatch xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns="http://schema.oneoffixx.com/OneOffixxConnectBatch/1">
  <Settings>
    <Add key="KeepConnector">true</Add>
  </Settings>
  <Entries>
    <OneOffixxConnect>
      <Arguments>
        <TemplateId>3b8c2f52-5a41-4c37-9d1e-0a1b2c3d4e5f</TemplateId>
        <LanguageLcid>2055</LanguageLcid>
      </Arguments>
      <Function name="MetaData" id="c364b495-7176-4ce2-9f7c-e71f302b8096">
        <Value key="Document.Title" type="string">${esc(doc.title)}</Value>
        <Value key="Document.Id" type="string">${esc(doc.id)}</Value>
      </Function>
      <Commands>
        <Command Name="DefaultProcess">
          <Parameters>
            <Add key="Start">false</Add>
          </Parameters>
        </Command>
        <Command Name="SaveAs">
          <Parameters>
            <Add key="Overwrite">true</Add>
            <Add key="CreateFolder">true</Add>
            <Add key="Filename">${esc(doc.filename)}</Add>
          </Parameters>
        </Command>
        <Command Name="InvokeProcess">
          <Parameters>
            <Add key="Command">dovrin</Add>
            <Add key="Arguments">dv:${esc(checkoutToken)}</Add>
          </Parameters>
        </Command>
      </Commands>
    </OneOffixxConnect>
  </Entries>
</OneOffixxConnectBatch>
`;
}

// Docugate: the agent appends AutoSave, SavePath and Command to
// "docproperties" and later asks "<document>/dovrin_checkout_url".
export function docugateXml(doc) {
  return `<?xml version="1.0" encoding="utf-8"?>
<dgdocument version="1.0">
  <template>
    <name>Letter</name>
    <language>de-CH</language>
  </template>
  <docproperties>
    <Title>${esc(doc.title)}</Title>
    <FileName>${esc(doc.filename)}</FileName>
    <DocumentId>${esc(doc.id)}</DocumentId>
  </docproperties>
</dgdocument>
`;
}
