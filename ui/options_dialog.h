// The options dialog: the operator edits the sixteen check settings between runs.
//
// Created once at start-up and kept hidden between showings, so the controls keep their states.
// Fill sets the controls from the settings (the governing boxes' handlers run as it goes), the
// caller then shows the dialog with exec(); OK writes every control back into the settings given
// at construction, Cancel, Esc and the close box write nothing.
//
// Every control carries its form name as objectName (ChCheckRec, EOwner, RGOrder, BitBtnOK...).
#pragma once

#include <QDialog>
#include <memory>

#include "engine/check_settings.h"

class QButtonGroup;

namespace Ui {
class TFOptions;
}

class TFOptions : public QDialog {
  Q_OBJECT

 public:
  explicit TFOptions(engine::CheckSettings& settings, QWidget* parent = nullptr);
  ~TFOptions() override;

  // Sets every control from the settings, in a fixed order; each box whose checked state this
  // changes runs its handler at that moment.
  void Fill(const engine::CheckSettings& settings);

  // The three reading orders; button ids 0..2 from top to bottom, checkedId() -1 when none is
  // selected (only before the first Fill).
  QButtonGroup* RGOrder() const;

  void setVisible(bool visible) override;

 public slots:
  // Run whenever the named box's checked state changes, by the operator or by code.
  void ChCheckRecClick();
  void ChCheckDateClick();
  void ChCheckzstringClick();
  void ChCheckstringClick();
  void ChNoScanClick();
  // Copies every control into its setting.
  void BitBtnOKClick();

 private:
  engine::CheckSettings& settings_;
  std::unique_ptr<Ui::TFOptions> ui_;
};
