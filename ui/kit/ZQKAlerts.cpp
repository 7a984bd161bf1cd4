#include "ui/kit/ZQKAlerts.h"

juce::StringArray ZQKAlert::shownButtons() const
{
    return buttons.isEmpty() ? juce::StringArray{"OK"} : buttons;
}

int ZQKAlert::resultForButton (int buttonIndex, int numButtons) noexcept
{
    return buttonIndex >= numButtons - 1 ? 0 : buttonIndex + 1;
}

namespace
{
class FrameworkAlertPresenter final : public ZQKAlertPresenter
{
public:
    void show (ZQKAlert alert) override
    {
        auto* callback = alert.onResult ? juce::ModalCallbackFunction::create (std::move (alert.onResult)) : nullptr;

        if (alert.buttons.isEmpty())
        {
            juce::AlertWindow::showMessageBoxAsync (alert.icon, alert.title, alert.message, {},
                                                    alert.associatedComponent, callback);
            return;
        }

        auto options = juce::MessageBoxOptions()
                           .withIconType (alert.icon)
                           .withTitle (alert.title)
                           .withMessage (alert.message)
                           .withAssociatedComponent (alert.associatedComponent);

        for (const auto& text : alert.buttons)
            options = options.withButton (text);

        juce::AlertWindow::showAsync (options, callback);
    }
};
} // namespace

ZQKAlertPresenter& ZQKAlertPresenter::framework()
{
    static FrameworkAlertPresenter presenter;
    return presenter;
}

bool ZQKAlertRecorder::press (const juce::String& buttonText, int index)
{
    if (index < 0)
        index = count() - 1;

    if (index < 0 || index >= count())
        return false;

    const auto& alert = alerts[(size_t)index];
    const auto shown = alert.shownButtons();
    const auto buttonIndex = shown.indexOf (buttonText);

    if (buttonIndex < 0)
        return false;

    if (alert.onResult)
        alert.onResult (ZQKAlert::resultForButton (buttonIndex, shown.size()));

    return true;
}

bool ZQKAlertRecorder::dismiss (int index)
{
    if (index < 0)
        index = count() - 1;

    if (index < 0 || index >= count())
        return false;

    if (alerts[(size_t)index].onResult)
        alerts[(size_t)index].onResult (0);

    return true;
}
