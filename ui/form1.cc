// TForm1: creation, the file list, the start and stop of a run, and the run's front end.
#include "ui/form1.h"

#include <QFileDialog>
#include <algorithm>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScreen>
#include <QTabBar>
#include <QToolTip>

#include "engine/check_control.h"
#include "engine/file_list.h"
#include "platform/cp1251.h"
#include "ui/pictures.h"
#include "ui/view_text.h"
#ifdef BTRCHECK_OPTIONS_DIALOG
#include "ui/options_dialog.h"
#endif

TForm1* Form1 = nullptr;
TFOptions* FOptions = nullptr;

namespace {

using plat::operator""_cp;

// The desktop's sans font at a height in pixels.
QFont DesktopSans(int pixels, bool bold = false) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setFamilies({QStringLiteral("Sans Serif")});
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

constexpr int kGaugeHeights = 4;  // the band a run opens below the notebook

// The count labels: their column starts this far left of the right edge (278 in a window 470
// wide), the read-error label is 180 wide, and a label whose text runs further grows to the
// left, up to this margin from the edge, with the notebook giving it room up to this gap.
constexpr int kCountColumnFromRight = 192;
constexpr int kReadErrorsWidth = 180;
constexpr int kCountRightMargin = 8;
constexpr int kNotebookGap = 8;

}  // namespace

TForm1::TForm1(const StartTexts& start, QWidget* parent) : QWidget(parent) {
  setupUi(this);
  SetUpControls();
  FormCreate(start);
}

TForm1::~TForm1() {
  FormDestroy();
  Worker.reset();  // one that ended by itself: its thread has ended, it only needs joining
}

QString TForm1::VersionLine() {
  return QStringLiteral("Dorvane Версия 1.4");
}

void TForm1::SetUpControls() {
  setFont(DesktopSans(11));
  for (QLabel* label : {LnError, LnLogError}) {
    label->setFont(DesktopSans(13, true));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::red);
    label->setPalette(palette);
  }
  for (QLabel* label : {Label1, Label2, LFiles, LSize, LnLogError}) label->adjustSize();
  // The three tabs in the notebook's width, with the style's look: tighter than its default.
  TNb->tabBar()->setStyleSheet(QStringLiteral(
      "QTabBar::tab { padding: 2px 1px; margin: 0px; border: 1px solid #a0a0a0; border-bottom: "
      "none; background: #e4e4e4; } QTabBar::tab:selected { background: white; }"));

  Bstart->setDefault(true);  // drawn as the window's default button
  Bstart->setIcon(ui::RunningFigure());
  BClose->setIcon(ui::ExitDoor());
  BStop->setIcon(ui::CancelPicture());
  BOptions->setIcon(ui::AllPicture());
  for (QPushButton* b : {Bstart, BStop, BOptions, BClose}) b->setIconSize(QSize(18, 18));

  const QSize client = size();
  for (QWidget* w :
       std::initializer_list<QWidget*>{Label1, EdPath, Label2, EdMask, LFiles, LSize, LnError,
                                       LnLogError, Bstart, BStop, BOptions, BClose})
    anchors_.Add(w, ui::kTop | ui::kRight, client);
  anchors_.Add(TNb, ui::kLeft | ui::kTop | ui::kRight | ui::kBottom, client);
  for (QWidget* w : {GauFile, GauAll})
    anchors_.Add(w, ui::kLeft | ui::kRight | ui::kBottom, client);

  PopaResult = new QMenu(this);
  PopaResult->addAction(N1);
  PopaResult->addAction(N2);
  connect(MResult, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { PopaResult->popup(MResult->viewport()->mapToGlobal(at)); });
  MResult->viewport()->installEventFilter(this);

  SaveDialog1 = new QFileDialog(this);
  SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
  SaveDialog1->setFileMode(QFileDialog::AnyFile);
  SaveDialog1->setOptions(QFileDialog::DontConfirmOverwrite | QFileDialog::DontUseNativeDialog);

  // Centred on the screen.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

void TForm1::FormCreate(const StartTexts& start) {
  MAbout->appendPlainText(VersionLine());
  hint_ = VersionLine();
  Settings = engine::CheckSettings{};
  EdPath->setText(start.path.value_or(QStringLiteral("d:\\merkon\\dbfile")));
  EdMask->setText(start.mask.value_or(QStringLiteral("*.dbt")));
  GetFiles();
}

void TForm1::FormDestroy() {
  if (BStop->isEnabled()) Worker.reset();  // releasing a running worker waits for its end
}

void TForm1::GetFiles() {
  const std::string mask = ui::EditToCp1251(EdMask->text());
  const engine::FileListLabels labels =
      engine::GetFiles(*Job, ui::EditToCp1251(EdPath->text()), mask);
  SetFilesText(labels.files);
  SetSizeText(labels.size);
  // The list is empty then; the operator learns why rather than seeing a clean check of nothing.
  if (!engine::MaskNamesOnly(mask)) RefuseMask();
}

void TForm1::RefuseMask() {
  ShowError(QStringLiteral("Маска задаёт только имена файлов и не может содержать \"/\""),
            EdMask->text());
}

void TForm1::BStartClick() {
  if (!Bstart->isEnabled()) return;
  // Refused as the command line refuses it: no run, the list empty.
  if (!engine::MaskNamesOnly(ui::EditToCp1251(EdMask->text()))) {
    GetFiles();
    return;
  }
  Job->ReadErrors = 0;
  Job->LogicalErrors = 0;
  const int notebook_height = TNb->height();
  SavedHeight = height();
  resize(width(), height() + kGaugeHeights * GauAll->height());
  PlaceNotebook(notebook_height);
  // The worker of the last run has ended with its summary; it goes before the next one comes.
  Worker.reset();
  // The views, the gauges, the controls, the list and the worker, in that order.
  Worker = engine::StartRun(Settings, *Job, ui::EditToCp1251(EdPath->text()),
                            ui::EditToCp1251(EdMask->text()), *this, handover_, regional_);
}

void TForm1::BClick() {
  // The request, the controls back to idle, and the wait that serves the worker's hand-overs.
  engine::StopRun(Worker, *this);
}

void TForm1::BOptionsClick() {
#ifdef BTRCHECK_OPTIONS_DIALOG
  if (FOptions == nullptr) return;
  FOptions->Fill(Settings);
  FOptions->exec();
#endif
}

void TForm1::BitBtnCloseClick() {
  close();
}

void TForm1::EdPathExit() {
  // The list stays as it is while a worker reads it; the start has just rebuilt it.
  if (!BStop->isEnabled()) GetFiles();
}

void TForm1::EdMaskExit() {
  if (!BStop->isEnabled()) GetFiles();
}

// --- the run's front end ------------------------------------------------------------------

void TForm1::AppendProtocol(std::string_view line) {
  MResult->Append(line);
}

void TForm1::AppendError(std::string_view line) {
  MError->Append(line);
}

void TForm1::ClearProtocol() {
  MResult->Clear();
}

void TForm1::ClearErrors() {
  MError->Clear();
}

void TForm1::SetLabel(QLabel* label, std::string_view cp1251) {
  label->setText(ui::Cp1251ToQString(cp1251));
  FitCounts();
}

void TForm1::FitCounts() {
  // Every count and size is shown whole, at any size of the window: 300 000 findings must not
  // read as 30 000. A label stays at its place in the column while its text fits before the
  // right edge; a longer one grows to the left.
  const int column = width() - kCountColumnFromRight;
  const int limit = width() - kCountRightMargin;
  int leftmost = column;
  for (QLabel* label : {LFiles, LSize, LnError, LnLogError}) {
    const int text = label->sizeHint().width();
    const int w = label == LnError ? std::max(kReadErrorsWidth, text) : text;
    const int x = std::min(column, limit - w);
    label->setGeometry(x, label->y(), w, label->height());
    leftmost = std::min(leftmost, x);
  }
  // The notebook gives up the room a grown label takes beside it, and takes it back after.
  const QRect notebook = TNb->geometry();
  const int full_width = notebook.width() + notebook_given_;
  notebook_given_ = std::max(0, notebook.x() + full_width - (leftmost - kNotebookGap));
  TNb->setGeometry(notebook.x(), notebook.y(), full_width - notebook_given_, notebook.height());
}

void TForm1::PlaceNotebook(int height) {
  // Placed at its full width: the room given to the labels is worked out anew.
  anchors_.Place(TNb, QRect(TNb->x(), TNb->y(), TNb->width() + notebook_given_, height), size());
  notebook_given_ = 0;
  FitCounts();
}

void TForm1::SetFilesText(std::string_view text) {
  SetLabel(LFiles, text);
}

void TForm1::SetSizeText(std::string_view text) {
  SetLabel(LSize, text);
}

void TForm1::SetReadErrorsText(std::string_view text) {
  if (text == read_errors_text_) return;  // every progress report sets it
  read_errors_text_ = text;
  SetLabel(LnError, text);
}

void TForm1::SetLogicalErrorsText(std::string_view text) {
  if (text == logical_errors_text_) return;
  logical_errors_text_ = text;
  SetLabel(LnLogError, text);
}

ui::TGauge* TForm1::GaugeOf(engine::Gauge gauge) const {
  return gauge == engine::Gauge::kFile ? GauFile : GauAll;
}

void TForm1::SetGaugeVisible(engine::Gauge gauge, bool visible) {
  GaugeOf(gauge)->setVisible(visible);
}

void TForm1::SetGaugeProgress(engine::Gauge gauge, int32_t position) {
  GaugeOf(gauge)->SetProgress(position);
}

void TForm1::SetGaugeMaxValue(engine::Gauge gauge, int32_t maximum) {
  GaugeOf(gauge)->SetMaxValue(maximum);
}

void TForm1::SetRunning(bool running) {
  // The focus goes from the button being disabled to its counterpart, not down the tab
  // order to the exit, where the next Enter would close the window.
  QWidget* focus = focusWidget();
  if (running) {
    BStop->setEnabled(true);
    if (focus == Bstart || focus == EdPath || focus == EdMask || focus == BOptions)
      BStop->setFocus(Qt::OtherFocusReason);
    BOptions->setEnabled(false);
    Bstart->setEnabled(false);
    EdPath->setEnabled(false);
    EdMask->setEnabled(false);
  } else {
    Bstart->setEnabled(true);
    if (focus == BStop) Bstart->setFocus(Qt::OtherFocusReason);
    BStop->setEnabled(false);
    BOptions->setEnabled(true);
    EdPath->setEnabled(true);
    EdMask->setEnabled(true);
  }
}

void TForm1::RunFailed(std::string_view reason) {
  // Shown while the worker waits; the controls go back to idle when the box is closed.
  ShowError(QStringLiteral("Проверка прервана: сбой вне проверки файлов"),
            ui::Cp1251ToQString(reason));
}

void TForm1::RestoreHeight() {
  resize(width(), SavedHeight);
  PlaceNotebook(height() - 2 * GauFile->height() - TNb->y());
}

// --- events -----------------------------------------------------------------------------

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  anchors_.Follow(size());  // the notebook at its full width again
  notebook_given_ = 0;
  FitCounts();
}

bool TForm1::InTextView(const QWidget* widget) const {
  for (const QWidget* view : {static_cast<QWidget*>(MResult), static_cast<QWidget*>(MError),
                              static_cast<QWidget*>(MAbout)})
    if (widget == view || view->isAncestorOf(widget)) return true;
  return false;
}

void TForm1::keyPressEvent(QKeyEvent* event) {
  QWidget* focus = focusWidget();
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (auto* button = qobject_cast<QPushButton*>(focus); button && button->isEnabled()) {
        button->click();
        return;
      }
      if ((focus == EdPath || focus == EdMask) && Bstart->isEnabled()) {
        Bstart->click();
        return;
      }
      break;
    case Qt::Key_Escape:
      if (!InTextView(focus)) {
        BClose->click();
        return;
      }
      break;
    default:
      break;
  }
  QWidget::keyPressEvent(event);
}

QString TForm1::HintOf(const QWidget* control) const {
  // Only the window carries a hint of its own; its controls, pages and notebook have none.
  for (const QWidget* w = control; w != nullptr; w = w->parentWidget())
    if (w == this) return hint_;
  return QString();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (watched == MResult->viewport() && event->type() == QEvent::ToolTip) {
    const QString hint = HintOf(MResult);
    if (!hint.isEmpty())
      QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), hint, MResult);
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TForm1::ShowError(const QString& text, const QString& detail) {
  QMessageBox box(QMessageBox::Critical, QGuiApplication::applicationDisplayName(), text,
                  QMessageBox::Ok, this);
  box.setInformativeText(detail);
  box.exec();
}
