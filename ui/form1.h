// TForm1: the main window. It holds the check settings, the job state, the height kept during
// a run and the worker of the latest run; it lists the files of the chosen directory, starts
// and stops runs, shows what the worker hands over (it is the run's front end), and carries
// the two commands of the protocol's popup menu.
//
// The controls come from form1.ui under their own names (EdPath, Bstart, MResult, ...); the
// handlers below are bound to their events there.
#pragma once

#include <QMenu>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/check_settings.h"
#include "engine/job_state.h"
#include "engine/my_thread.h"
#include "engine/run_view.h"
#include "platform/regional.h"
#include "ui/anchors.h"
#include "ui/qt_handover.h"
#include "ui_form1.h"

class QFileDialog;
class TFOptions;

class TForm1 final : public QWidget, public Ui::TForm1, public engine::RunView {
  Q_OBJECT

 public:
  // What the program was started with: the directory and the mask the edits show at first in
  // place of the defaults.
  struct StartTexts {
    std::optional<QString> path, mask;
  };

  explicit TForm1(const StartTexts& start = {}, QWidget* parent = nullptr);
  ~TForm1() override;

  // The version line of the about text, also the window's hint.
  static QString VersionLine();

  // The hint the protocol view shows: the first hint on the way from it up to the window.
  QString HintOf(const QWidget* control) const;

  // Job state and check settings, held for the whole program.
  std::unique_ptr<engine::JobState> Job = std::make_unique<engine::JobState>();
  engine::CheckSettings Settings;
  int32_t SavedHeight = 0;
  std::unique_ptr<engine::MyThread> Worker;

  QMenu* PopaResult = nullptr;
  QFileDialog* SaveDialog1 = nullptr;

  // engine::RunView: what the worker hands over, on the window thread.
  void AppendProtocol(std::string_view line) override;
  void AppendError(std::string_view line) override;
  void ClearProtocol() override;
  void ClearErrors() override;
  void SetFilesText(std::string_view text) override;
  void SetSizeText(std::string_view text) override;
  void SetReadErrorsText(std::string_view text) override;
  void SetLogicalErrorsText(std::string_view text) override;
  void SetGaugeVisible(engine::Gauge gauge, bool visible) override;
  void SetGaugeProgress(engine::Gauge gauge, int32_t position) override;
  void SetGaugeMaxValue(engine::Gauge gauge, int32_t maximum) override;
  void SetRunning(bool running) override;
  void RestoreHeight() override;
  void RunFailed(std::string_view reason) override;

 public slots:
  void GetFiles();
  void BStartClick();
  void BClick();
  void BOptionsClick();
  void BitBtnCloseClick();
  void EdPathExit();
  void EdMaskExit();
  void N1Click();
  void N2Click();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormCreate(const StartTexts& start);
  void FormDestroy();
  void SetUpControls();
  // A count label's text, and the labels fitted to it.
  void SetLabel(QLabel* label, std::string_view cp1251);
  // Places the four count labels so that each shows its whole text, and narrows the notebook
  // as far as a label grown to the left needs.
  void FitCounts();
  // The notebook at its full width and `height`, then the counts fitted.
  void PlaceNotebook(int height);
  ui::TGauge* GaugeOf(engine::Gauge gauge) const;
  bool InTextView(const QWidget* widget) const;
  // The error box for a mask that names more than names.
  void RefuseMask();
  // The application's error box; `detail`, when given, is shown below the text.
  void ShowError(const QString& text, const QString& detail = QString());

  ui::QtHandover handover_;  // before the worker goes, the hand-over is still served
  const plat::LocaleRegionalFormats regional_;
  ui::Anchors anchors_;
  QString hint_;                                        // the window's hint
  std::string read_errors_text_, logical_errors_text_;  // as last shown
  int notebook_given_ = 0;  // pixels of its anchored width the notebook gives to the counts
};

extern TForm1* Form1;
extern TFOptions* FOptions;
