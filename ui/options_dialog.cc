// The options dialog: filling, the handlers that keep the boxes consistent, and OK.
#include "ui/options_dialog.h"

#include <algorithm>

#include <QButtonGroup>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>

#include "platform/cp1251.h"
#include "ui_options_dialog.h"

namespace {

QString FromCp1251(const std::string& text) {
  return QString::fromStdString(plat::Cp1251ToUtf8(text));
}

std::string ToCp1251(const QString& text) {
  return plat::Utf8ToCp1251(text.toStdString());
}

// Disabled first, so that a handler run by the unchecking already finds the box disabled.
void DisableAndUncheck(QCheckBox* box) {
  box->setEnabled(false);
  box->setChecked(false);
}

}  // namespace

TFOptions::TFOptions(engine::CheckSettings& settings, QWidget* parent)
    : QDialog(parent), settings_(settings), ui_(std::make_unique<Ui::TFOptions>()) {
  ui_->setupUi(this);
  setWindowFlags(windowFlags() | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(588, 387);

  // The desktop's sans font at 11 pixels; every control inherits it. The controls' widths were
  // made for a narrower face than the usual Linux sans fonts, whose captions they would cut
  // off; semi-condensed takes the family's condensed cut (DejaVu Sans Condensed), or has Qt
  // narrow the normal one where the family has none.
  QFont font = QGuiApplication::font();
  font.setPixelSize(11);
  font.setStretch(QFont::SemiCondensed);
  setFont(font);

  // Labels size themselves to their text, so a caption wider in this font than the given width
  // grows to the right instead of being cut off; none has a neighbour there.
  for (QLabel* label : {ui_->Label1, ui_->Label2})
    label->resize(std::max(label->width(), label->sizeHint().width()), label->height());

  // Ids give the item index: 0 physical order, 1 key 0, 2 all keys. As in a radio group, the
  // items share the space inside the frame evenly, one below the other; where that space lies
  // depends on the style and the font.
  const QList<QAbstractButton*> items = {ui_->RGOrderItem0, ui_->RGOrderItem1, ui_->RGOrderItem2};
  const QRect inside = ui_->RGOrder->contentsRect();
  const int itemHeight = inside.height() / int(items.size());
  for (int i = 0; i < items.size(); ++i) {
    ui_->RGOrderButtons->removeButton(items[i]);
    ui_->RGOrderButtons->addButton(items[i], i);
    items[i]->setGeometry(8, inside.top() + i * itemHeight, inside.right() - 8, itemHeight);
  }

  ui_->BitBtnOK->setIcon(style()->standardIcon(QStyle::SP_DialogOkButton));
  ui_->BitBtnCancel->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));

  // toggled fires on every change of the checked state, whoever makes it, and never when a box
  // is set to the state it already has: exactly when the handlers must run.
  connect(ui_->ChCheckRec, &QCheckBox::toggled, this, &TFOptions::ChCheckRecClick);
  connect(ui_->ChCheckDate, &QCheckBox::toggled, this, &TFOptions::ChCheckDateClick);
  connect(ui_->ChCheckzstring, &QCheckBox::toggled, this, &TFOptions::ChCheckzstringClick);
  connect(ui_->ChCheckstring, &QCheckBox::toggled, this, &TFOptions::ChCheckstringClick);
  connect(ui_->ChNoScan, &QCheckBox::toggled, this, &TFOptions::ChNoScanClick);
  connect(ui_->BitBtnOK, &QPushButton::clicked, this, &TFOptions::BitBtnOKClick);
  connect(ui_->BitBtnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui_->BitBtnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

TFOptions::~TFOptions() = default;

QButtonGroup* TFOptions::RGOrder() const {
  return ui_->RGOrderButtons;
}

void TFOptions::setVisible(bool visible) {
  // Centred on the screen, not over the main window as a dialog with a parent would be. The
  // frame is known once the native window exists, or under X11 only once it has been shown.
  if (visible && !isVisible()) {
    create();
    if (const QScreen* screen = parentWidget() ? parentWidget()->screen() : this->screen()) {
      QRect frame = frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      move(frame.topLeft());
    }
  }
  QDialog::setVisible(visible);
}

void TFOptions::Fill(const engine::CheckSettings& s) {
  // ReadOrder is 1..3; anything else selects the nearest item, so an item is always selected.
  const int index = std::clamp(int{s.ReadOrder} - 1, 0, 2);
  ui_->RGOrderButtons->button(index)->setChecked(true);

  ui_->ChCheckRec->setChecked(s.CheckRec);
  ui_->ChCheckDate->setChecked(s.CheckDate);
  ui_->ChCheckTime->setChecked(s.CheckTime);
  ui_->Ch321297->setChecked(s.Allow321297);
  ui_->ChCheckFloat->setChecked(s.CheckFloat);
  ui_->ChCheckzstring->setChecked(s.CheckZstring);
  ui_->ChzstringTerm->setChecked(s.ZstringTerm);
  ui_->Chzstring131->setChecked(s.Zstring131);
  ui_->ChCheckstring->setChecked(s.CheckString);
  ui_->ChstringTerm->setChecked(s.StringTerm);
  ui_->Chstring131->setChecked(s.String131);
  ui_->EOwner->setText(FromCp1251(s.Owner));
  ui_->ChSayStru->setChecked(s.SayStru);
  ui_->ChNoScan->setChecked(s.NoScan);
  ui_->ChReverse->setChecked(s.Reverse);
}

void TFOptions::ChCheckRecClick() {
  if (ui_->ChCheckRec->isChecked()) {
    for (QCheckBox* box : {ui_->ChCheckDate, ui_->ChCheckTime, ui_->ChCheckzstring,
                           ui_->ChCheckstring, ui_->ChCheckFloat})
      box->setEnabled(true);
    return;
  }
  const std::initializer_list<QCheckBox*> governed = {
      ui_->ChCheckDate,   ui_->ChCheckTime,  ui_->Ch321297,      ui_->ChCheckzstring,
      ui_->ChzstringTerm, ui_->Chzstring131, ui_->ChCheckstring, ui_->ChstringTerm,
      ui_->Chstring131,   ui_->ChCheckFloat};
  for (QCheckBox* box : governed) box->setEnabled(false);
  for (QCheckBox* box : governed) box->setChecked(false);
}

void TFOptions::ChCheckDateClick() {
  if (ui_->ChCheckDate->isChecked()) {
    ui_->Ch321297->setEnabled(true);
  } else {
    DisableAndUncheck(ui_->Ch321297);
  }
}

void TFOptions::ChCheckzstringClick() {
  if (ui_->ChCheckzstring->isChecked()) {
    ui_->ChzstringTerm->setEnabled(true);
    ui_->Chzstring131->setEnabled(true);
  } else {
    DisableAndUncheck(ui_->ChzstringTerm);
    DisableAndUncheck(ui_->Chzstring131);
  }
}

void TFOptions::ChCheckstringClick() {
  // ChstringTerm is only ever disabled: nothing here enables it.
  if (ui_->ChCheckstring->isChecked()) {
    ui_->Chstring131->setEnabled(true);
  } else {
    DisableAndUncheck(ui_->ChstringTerm);
    DisableAndUncheck(ui_->Chstring131);
  }
}

void TFOptions::ChNoScanClick() {
  if (ui_->ChNoScan->isChecked()) {
    ui_->ChReverse->setChecked(false);
    ui_->ChReverse->setEnabled(false);
    ui_->ChCheckRec->setChecked(false);
    ui_->ChCheckRec->setEnabled(false);
  } else {
    ui_->ChReverse->setEnabled(true);
    ui_->ChCheckRec->setEnabled(true);
  }
  ChCheckRecClick();
}

void TFOptions::BitBtnOKClick() {
  engine::CheckSettings& s = settings_;
  // No item is selected only before the first Fill; ReadOrder then keeps its value.
  if (const int index = ui_->RGOrderButtons->checkedId(); index >= 0)
    s.ReadOrder = static_cast<uint8_t>(index + 1);
  s.CheckRec = ui_->ChCheckRec->isChecked();
  s.CheckDate = ui_->ChCheckDate->isChecked();
  s.CheckTime = ui_->ChCheckTime->isChecked();
  s.CheckFloat = ui_->ChCheckFloat->isChecked();
  s.Allow321297 = ui_->Ch321297->isChecked();
  s.CheckZstring = ui_->ChCheckzstring->isChecked();
  s.ZstringTerm = ui_->ChzstringTerm->isChecked();
  s.Zstring131 = ui_->Chzstring131->isChecked();
  s.CheckString = ui_->ChCheckstring->isChecked();
  s.StringTerm = ui_->ChstringTerm->isChecked();
  s.String131 = ui_->Chstring131->isChecked();
  s.SayStru = ui_->ChSayStru->isChecked();
  s.NoScan = ui_->ChNoScan->isChecked();
  s.Reverse = ui_->ChReverse->isChecked();
  s.Owner = ToCp1251(ui_->EOwner->text());
}
