// Acrobat: Acrobat Pro is driven through its AVDoc automation object, which stands for the one
// document; the document is open while the object is valid. Any other Acrobat (Standard, or an
// installation the agent does not know) is started through the PDF association and tracked as
// the process that holds the document. The installer's product code decides, at construction.
#pragma once

#include <memory>
#include <string>

#include "dovrin/win32/editors/comtypes.hpp"
#include "dovrin/win32/editors/pid.hpp"

namespace dovrin::win32::acrobat {

enum class Product { pro, other, unknown };

// The product of an Acrobat DC installer's product code.
Product product_of(const std::wstring& product_code);

// The product code of the Acrobat DC installation; empty without one.
std::wstring installed_product_code();

class ProEditorProcess : public COMTypesEditorProcess {
 public:
  ProEditorProcess(Document& doc, OSAdapter& os_adapter,
                   std::optional<std::filesystem::path> executable);

  bool is_open() override;
  bool is_alive() override { return is_open(); }
  void show() override {}
  std::string type_name() const override { return "ProEditorProcess"; }

 protected:
  using COMTypesEditorProcess::open_document;
  AutomationResult open_document(const std::filesystem::path& filename) override;
};

class ReaderEditorProcess : public PIDEditorProcess {
 public:
  using PIDEditorProcess::PIDEditorProcess;
  std::string type_name() const override { return "ReaderEditorProcess"; }

 protected:
  bool open_document() override;
};

class EditorProcess : public dovrin::EditorProcess {
 public:
  EditorProcess(Document& doc, OSAdapter& os_adapter,
                std::optional<std::filesystem::path> executable);

  LaunchResult launch() override { return wrapped_->launch(); }
  bool is_open() override { return wrapped_->is_open(); }
  bool is_alive() override { return wrapped_->is_alive(); }
  std::optional<long> pid() const override { return wrapped_->pid(); }
  std::string type_name() const override { return "EditorProcess"; }

  bool is_acrobat_pro() const { return pro_; }

 private:
  bool pro_ = false;
  std::unique_ptr<dovrin::EditorProcess> wrapped_;
};

}  // namespace dovrin::win32::acrobat
