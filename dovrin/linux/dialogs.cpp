/*
 * Builds the Linux shell's modal Qt dialogs for the check-in question and the credential prompt.
 * Each function creates a dialog on its own stack, attaches child widgets to it through layouts,
 * runs it with exec and reads the widgets' values before the dialog and its children are destroyed
 * on return. All visible texts pass through `_`, so they follow the language set by init_language.
 */
#include "dovrin/linux/dialogs.hpp"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "dovrin/i18n.hpp"

namespace dovrin::linux_shell {

namespace {

// QString::fromStdString reads the bytes as UTF-8.
QString q(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

std::string checkin_dialog_title() {
  return _("Checkin document");
}

std::optional<std::string> run_checkin_dialog(const std::string& basename) {
  QDialog dialog;
  dialog.setWindowTitle(q(checkin_dialog_title()));
  // The widgets are created with new, but the dialog owns them once the layout attaches them, so
  // they are freed when dialog goes out of scope.
  auto* layout = new QVBoxLayout(&dialog);
  // The translated pattern is only known at run time, hence fmt::runtime. Every translation must
  // keep the {document} placeholder, or fmt throws a format_error here.
  auto* question = new QLabel(
      q(fmt::format(fmt::runtime(_("Finished editing \"{document}\". Would you like to check in "
                                   "the document?")),
                    fmt::arg("document", basename))));
  question->setWordWrap(true);
  // Plain text so that a document name containing markup is shown as written.
  question->setTextFormat(Qt::PlainText);
  layout->addWidget(question);
  layout->addWidget(new QLabel(q(_("Comment:"))));
  auto* comment = new QPlainTextEdit;
  // Tab leaves the field, so the buttons can be reached from the keyboard.
  comment->setTabChangesFocus(true);
  layout->addWidget(comment);
  auto* buttons = new QDialogButtonBox;
  QPushButton* yes = buttons->addButton(q(_("Yes")), QDialogButtonBox::AcceptRole);
  buttons->addButton(q(_("No")), QDialogButtonBox::RejectRole);
  yes->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  comment->setFocus();
  dialog.resize(420, 220);
  if (dialog.exec() != QDialog::Accepted) {
    return std::nullopt;
  }
  // A blank or whitespace-only comment becomes an empty string rather than nothing, because
  // nothing means the user declined.
  return comment->toPlainText().trimmed().toStdString();
}

std::optional<Credentials> run_credentials_dialog(const std::string& caption,
                                                  const std::string& message) {
  QDialog dialog;
  dialog.setWindowTitle(q(caption));
  auto* layout = new QVBoxLayout(&dialog);
  auto* text = new QLabel(q(message));
  text->setWordWrap(true);
  text->setTextFormat(Qt::PlainText);
  layout->addWidget(text);
  auto* form = new QFormLayout;
  auto* user = new QLineEdit;
  auto* password = new QLineEdit;
  password->setEchoMode(QLineEdit::Password);
  auto* save = new QCheckBox(q(_("Remember my credentials")));
  // Remembering is the default; the returned flag is the box's state when OK was pressed.
  save->setChecked(true);
  form->addRow(q(_("User name:")), user);
  form->addRow(q(_("Password:")), password);
  layout->addLayout(form);
  layout->addWidget(save);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  if (dialog.exec() != QDialog::Accepted) {
    return std::nullopt;
  }
  return Credentials{user->text().toStdString(), password->text().toStdString(), save->isChecked()};
}

}  // namespace dovrin::linux_shell
