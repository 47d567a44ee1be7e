// The HID debug files: per device a debugfs directory with "rdesc" (the
// raw report descriptor, the parsed report tree and the input mapping)
// and "events" (a live text stream of received reports and usage events).
#include "vorix/debugfs.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/hid.h"
#include "vorix/input.h"
#include "vorix/mutex.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "vorix/wait.h"

#define HID_DEBUG_BUFSIZE 512
// Positions 0..510 of the ring hold text; read and write positions wrap there.
#define HID_DEBUG_RING 511

namespace {

struct hid_usage_entry {
	unsigned page;	/* nonzero only on a page's own row, or 0 for page 0 */
	unsigned usage;
	const char *description;
};

struct hid_code_name {
	unsigned code;
	const char *name;
};

// Usage names by page: the page row has usage 0 and its name, then its usages.
constexpr hid_usage_entry hid_usage_table[] = {
	{0x0000, 0, "Undefined"},
	{0x0001, 0, "GenericDesktop"},
	{0, 0x01, "Pointer"}, {0, 0x02, "Mouse"}, {0, 0x04, "Joystick"}, {0, 0x05, "GamePad"},
	{0, 0x06, "Keyboard"}, {0, 0x07, "Keypad"}, {0, 0x08, "MultiAxis"}, {0, 0x30, "X"}, {0, 0x31, "Y"},
	{0, 0x32, "Z"}, {0, 0x33, "Rx"}, {0, 0x34, "Ry"}, {0, 0x35, "Rz"}, {0, 0x36, "Slider"}, {0, 0x37, "Dial"},
	{0, 0x38, "Wheel"}, {0, 0x39, "HatSwitch"}, {0, 0x3a, "CountedBuffer"}, {0, 0x3b, "ByteCount"},
	{0, 0x3c, "MotionWakeup"}, {0, 0x3d, "Start"}, {0, 0x3e, "Select"}, {0, 0x40, "Vx"}, {0, 0x41, "Vy"},
	{0, 0x42, "Vz"}, {0, 0x43, "Vbrx"}, {0, 0x44, "Vbry"}, {0, 0x45, "Vbrz"}, {0, 0x46, "Vno"},
	{0, 0x80, "SystemControl"}, {0, 0x81, "SystemPowerDown"}, {0, 0x82, "SystemSleep"},
	{0, 0x83, "SystemWakeUp"}, {0, 0x84, "SystemContextMenu"}, {0, 0x85, "SystemMainMenu"},
	{0, 0x86, "SystemAppMenu"}, {0, 0x87, "SystemMenuHelp"}, {0, 0x88, "SystemMenuExit"},
	{0, 0x89, "SystemMenuSelect"}, {0, 0x8a, "SystemMenuRight"}, {0, 0x8b, "SystemMenuLeft"},
	{0, 0x8c, "SystemMenuUp"}, {0, 0x8d, "SystemMenuDown"}, {0, 0x90, "D-PadUp"}, {0, 0x91, "D-PadDown"},
	{0, 0x92, "D-PadRight"}, {0, 0x93, "D-PadLeft"},
	{0x0002, 0, "Simulation"},
	{0, 0xb0, "Aileron"}, {0, 0xb1, "AileronTrim"}, {0, 0xb2, "Anti-Torque"}, {0, 0xb3, "Autopilot"},
	{0, 0xb4, "Chaff"}, {0, 0xb5, "Collective"}, {0, 0xb6, "DiveBrake"}, {0, 0xb7, "ElectronicCountermeasures"},
	{0, 0xb8, "Elevator"}, {0, 0xb9, "ElevatorTrim"}, {0, 0xba, "Rudder"}, {0, 0xbb, "Throttle"},
	{0, 0xbc, "FlightCommunications"}, {0, 0xbd, "FlareRelease"}, {0, 0xbe, "LandingGear"},
	{0, 0xbf, "ToeBrake"},
	{0x0007, 0, "Keyboard"},
	{0x0008, 0, "LED"},
	{0, 0x01, "NumLock"}, {0, 0x02, "CapsLock"}, {0, 0x03, "ScrollLock"}, {0, 0x04, "Compose"},
	{0, 0x05, "Kana"}, {0, 0x4b, "GenericIndicator"},
	{0x0009, 0, "Button"},
	{0x000a, 0, "Ordinal"},
	{0x000c, 0, "Consumer"},
	{0, 0x238, "HorizontalWheel"},
	{0x000d, 0, "Digitizers"},
	{0, 0x01, "Digitizer"}, {0, 0x02, "Pen"}, {0, 0x03, "LightPen"}, {0, 0x04, "TouchScreen"},
	{0, 0x05, "TouchPad"}, {0, 0x20, "Stylus"}, {0, 0x21, "Puck"}, {0, 0x22, "Finger"},
	{0, 0x30, "TipPressure"}, {0, 0x31, "BarrelPressure"}, {0, 0x32, "InRange"}, {0, 0x33, "Touch"},
	{0, 0x34, "UnTouch"}, {0, 0x35, "Tap"}, {0, 0x39, "TabletFunctionKey"}, {0, 0x3a, "ProgramChangeKey"},
	{0, 0x3c, "Invert"}, {0, 0x42, "TipSwitch"}, {0, 0x43, "SecondaryTipSwitch"}, {0, 0x44, "BarrelSwitch"},
	{0, 0x45, "Eraser"}, {0, 0x46, "TabletPick"}, {0, 0x47, "Confidence"}, {0, 0x48, "Width"},
	{0, 0x49, "Height"}, {0, 0x51, "ContactID"}, {0, 0x52, "InputMode"}, {0, 0x53, "DeviceIndex"},
	{0, 0x54, "ContactCount"}, {0, 0x55, "ContactMaximumNumber"},
	{0x000f, 0, "PhysicalInterfaceDevice"},
	{0, 0x00, "Undefined"}, {0, 0x01, "Physical_Interface_Device"}, {0, 0x20, "Normal"},
	{0, 0x21, "Set_Effect_Report"}, {0, 0x22, "Effect_Block_Index"}, {0, 0x23, "Parameter_Block_Offset"},
	{0, 0x24, "ROM_Flag"}, {0, 0x25, "Effect_Type"}, {0, 0x26, "ET_Constant_Force"}, {0, 0x27, "ET_Ramp"},
	{0, 0x28, "ET_Custom_Force_Data"}, {0, 0x30, "ET_Square"}, {0, 0x31, "ET_Sine"}, {0, 0x32, "ET_Triangle"},
	{0, 0x33, "ET_Sawtooth_Up"}, {0, 0x34, "ET_Sawtooth_Down"}, {0, 0x40, "ET_Spring"}, {0, 0x41, "ET_Damper"},
	{0, 0x42, "ET_Inertia"}, {0, 0x43, "ET_Friction"}, {0, 0x50, "Duration"}, {0, 0x51, "Sample_Period"},
	{0, 0x52, "Gain"}, {0, 0x53, "Trigger_Button"}, {0, 0x54, "Trigger_Repeat_Interval"},
	{0, 0x55, "Axes_Enable"}, {0, 0x56, "Direction_Enable"}, {0, 0x57, "Direction"},
	{0, 0x58, "Type_Specific_Block_Offset"}, {0, 0x59, "Block_Type"}, {0, 0x5a, "Set_Envelope_Report"},
	{0, 0x5b, "Attack_Level"}, {0, 0x5c, "Attack_Time"}, {0, 0x5d, "Fade_Level"}, {0, 0x5e, "Fade_Time"},
	{0, 0x5f, "Set_Condition_Report"}, {0, 0x60, "CP_Offset"}, {0, 0x61, "Positive_Coefficient"},
	{0, 0x62, "Negative_Coefficient"}, {0, 0x63, "Positive_Saturation"}, {0, 0x64, "Negative_Saturation"},
	{0, 0x65, "Dead_Band"}, {0, 0x66, "Download_Force_Sample"}, {0, 0x67, "Isoch_Custom_Force_Enable"},
	{0, 0x68, "Custom_Force_Data_Report"}, {0, 0x69, "Custom_Force_Data"},
	{0, 0x6a, "Custom_Force_Vendor_Defined_Data"}, {0, 0x6b, "Set_Custom_Force_Report"},
	{0, 0x6c, "Custom_Force_Data_Offset"}, {0, 0x6d, "Sample_Count"}, {0, 0x6e, "Set_Periodic_Report"},
	{0, 0x6f, "Offset"}, {0, 0x70, "Magnitude"}, {0, 0x71, "Phase"}, {0, 0x72, "Period"},
	{0, 0x73, "Set_Constant_Force_Report"}, {0, 0x74, "Set_Ramp_Force_Report"}, {0, 0x75, "Ramp_Start"},
	{0, 0x76, "Ramp_End"}, {0, 0x77, "Effect_Operation_Report"}, {0, 0x78, "Effect_Operation"},
	{0, 0x79, "Op_Effect_Start"}, {0, 0x7a, "Op_Effect_Start_Solo"}, {0, 0x7b, "Op_Effect_Stop"},
	{0, 0x7c, "Loop_Count"}, {0, 0x7d, "Device_Gain_Report"}, {0, 0x7e, "Device_Gain"},
	{0, 0x7f, "PID_Pool_Report"}, {0, 0x80, "RAM_Pool_Size"}, {0, 0x81, "ROM_Pool_Size"},
	{0, 0x82, "ROM_Effect_Block_Count"}, {0, 0x83, "Simultaneous_Effects_Max"}, {0, 0x84, "Pool_Alignment"},
	{0, 0x85, "PID_Pool_Move_Report"}, {0, 0x86, "Move_Source"}, {0, 0x87, "Move_Destination"},
	{0, 0x88, "Move_Length"}, {0, 0x89, "PID_Block_Load_Report"}, {0, 0x8b, "Block_Load_Status"},
	{0, 0x8c, "Block_Load_Success"}, {0, 0x8d, "Block_Load_Full"}, {0, 0x8e, "Block_Load_Error"},
	{0, 0x8f, "Block_Handle"}, {0, 0x90, "PID_Block_Free_Report"}, {0, 0x91, "Type_Specific_Block_Handle"},
	{0, 0x92, "PID_State_Report"}, {0, 0x94, "Effect_Playing"}, {0, 0x95, "PID_Device_Control_Report"},
	{0, 0x96, "PID_Device_Control"}, {0, 0x97, "DC_Enable_Actuators"}, {0, 0x98, "DC_Disable_Actuators"},
	{0, 0x99, "DC_Stop_All_Effects"}, {0, 0x9a, "DC_Device_Reset"}, {0, 0x9b, "DC_Device_Pause"},
	{0, 0x9c, "DC_Device_Continue"}, {0, 0x9f, "Device_Paused"}, {0, 0xa0, "Actuators_Enabled"},
	{0, 0xa4, "Safety_Switch"}, {0, 0xa5, "Actuator_Override_Switch"}, {0, 0xa6, "Actuator_Power"},
	{0, 0xa7, "Start_Delay"}, {0, 0xa8, "Parameter_Block_Size"}, {0, 0xa9, "Device_Managed_Pool"},
	{0, 0xaa, "Shared_Parameter_Blocks"}, {0, 0xab, "Create_New_Effect_Report"},
	{0, 0xac, "RAM_Pool_Available"},
	{0x0084, 0, "Power Device"},
	{0, 0x02, "PresentStatus"}, {0, 0x03, "ChangeStatus"}, {0, 0x04, "UPS"}, {0, 0x05, "PowerSupply"},
	{0, 0x10, "BatterySystem"}, {0, 0x11, "BatterySystemID"}, {0, 0x12, "Battery"}, {0, 0x13, "BatteryID"},
	{0, 0x14, "Charger"}, {0, 0x15, "ChargerID"}, {0, 0x16, "PowerConverter"}, {0, 0x17, "PowerConverterID"},
	{0, 0x18, "OutletSystem"}, {0, 0x19, "OutletSystemID"}, {0, 0x1a, "Input"}, {0, 0x1b, "InputID"},
	{0, 0x1c, "Output"}, {0, 0x1d, "OutputID"}, {0, 0x1e, "Flow"}, {0, 0x1f, "FlowID"}, {0, 0x20, "Outlet"},
	{0, 0x21, "OutletID"}, {0, 0x22, "Gang"}, {0, 0x24, "PowerSummary"}, {0, 0x25, "PowerSummaryID"},
	{0, 0x30, "Voltage"}, {0, 0x31, "Current"}, {0, 0x32, "Frequency"}, {0, 0x33, "ApparentPower"},
	{0, 0x35, "PercentLoad"}, {0, 0x40, "ConfigVoltage"}, {0, 0x41, "ConfigCurrent"},
	{0, 0x43, "ConfigApparentPower"}, {0, 0x53, "LowVoltageTransfer"}, {0, 0x54, "HighVoltageTransfer"},
	{0, 0x56, "DelayBeforeStartup"}, {0, 0x57, "DelayBeforeShutdown"}, {0, 0x58, "Test"},
	{0, 0x5a, "AudibleAlarmControl"}, {0, 0x60, "Present"}, {0, 0x61, "Good"}, {0, 0x62, "InternalFailure"},
	{0, 0x65, "Overload"}, {0, 0x66, "OverCharged"}, {0, 0x67, "OverTemperature"},
	{0, 0x68, "ShutdownRequested"}, {0, 0x69, "ShutdownImminent"}, {0, 0x6b, "SwitchOn/Off"},
	{0, 0x6c, "Switchable"}, {0, 0x6d, "Used"}, {0, 0x6e, "Boost"}, {0, 0x73, "CommunicationLost"},
	{0, 0xfd, "iManufacturer"}, {0, 0xfe, "iProduct"}, {0, 0xff, "iSerialNumber"},
	{0x0085, 0, "Battery System"},
	{0, 0x01, "SMBBatteryMode"}, {0, 0x02, "SMBBatteryStatus"}, {0, 0x03, "SMBAlarmWarning"},
	{0, 0x04, "SMBChargerMode"}, {0, 0x05, "SMBChargerStatus"}, {0, 0x06, "SMBChargerSpecInfo"},
	{0, 0x07, "SMBSelectorState"}, {0, 0x08, "SMBSelectorPresets"}, {0, 0x09, "SMBSelectorInfo"},
	{0, 0x29, "RemainingCapacityLimit"}, {0, 0x2c, "CapacityMode"}, {0, 0x42, "BelowRemainingCapacityLimit"},
	{0, 0x44, "Charging"}, {0, 0x45, "Discharging"}, {0, 0x4b, "NeedReplacement"},
	{0, 0x66, "RemainingCapacity"}, {0, 0x68, "RunTimeToEmpty"}, {0, 0x6a, "AverageTimeToFull"},
	{0, 0x83, "DesignCapacity"}, {0, 0x85, "ManufacturerDate"}, {0, 0x89, "iDeviceChemistry"},
	{0, 0x8b, "Rechargable"}, {0, 0x8f, "iOEMInformation"}, {0, 0x8d, "CapacityGranularity1"},
	{0, 0xd0, "ACPresent"},
	{0xffff, 0, "Vendor-specific-FF"},
};
constexpr hid_code_name key_names[] = {
	{0, "Reserved"}, {1, "Esc"}, {2, "1"}, {3, "2"}, {4, "3"}, {5, "4"}, {6, "5"}, {7, "6"}, {8, "7"}, {9, "8"},
	{10, "9"}, {11, "0"}, {12, "Minus"}, {13, "Equal"}, {14, "Backspace"}, {15, "Tab"}, {16, "Q"}, {17, "W"},
	{18, "E"}, {19, "R"}, {20, "T"}, {21, "Y"}, {22, "U"}, {23, "I"}, {24, "O"}, {25, "P"}, {26, "LeftBrace"},
	{27, "RightBrace"}, {28, "Enter"}, {29, "LeftControl"}, {30, "A"}, {31, "S"}, {32, "D"}, {33, "F"},
	{34, "G"}, {35, "H"}, {36, "J"}, {37, "K"}, {38, "L"}, {39, "Semicolon"}, {40, "Apostrophe"}, {41, "Grave"},
	{42, "LeftShift"}, {43, "BackSlash"}, {44, "Z"}, {45, "X"}, {46, "C"}, {47, "V"}, {48, "B"}, {49, "N"},
	{50, "M"}, {51, "Comma"}, {52, "Dot"}, {53, "Slash"}, {54, "RightShift"}, {55, "KPAsterisk"},
	{56, "LeftAlt"}, {57, "Space"}, {58, "CapsLock"}, {59, "F1"}, {60, "F2"}, {61, "F3"}, {62, "F4"},
	{63, "F5"}, {64, "F6"}, {65, "F7"}, {66, "F8"}, {67, "F9"}, {68, "F10"}, {69, "NumLock"},
	{70, "ScrollLock"}, {71, "KP7"}, {72, "KP8"}, {73, "KP9"}, {74, "KPMinus"}, {75, "KP4"}, {76, "KP5"},
	{77, "KP6"}, {78, "KPPlus"}, {79, "KP1"}, {80, "KP2"}, {81, "KP3"}, {82, "KP0"}, {83, "KPDot"},
	{85, "Zenkaku/Hankaku"}, {86, "102nd"}, {87, "F11"}, {88, "F12"}, {89, "RO"}, {90, "Katakana"},
	{91, "HIRAGANA"}, {92, "Henkan"}, {93, "Katakana/Hiragana"}, {94, "Muhenkan"}, {95, "KPJpComma"},
	{96, "KPEnter"}, {97, "RightCtrl"}, {98, "KPSlash"}, {99, "SysRq"}, {100, "RightAlt"}, {101, "LineFeed"},
	{102, "Home"}, {103, "Up"}, {104, "PageUp"}, {105, "Left"}, {106, "Right"}, {107, "End"}, {108, "Down"},
	{109, "PageDown"}, {110, "Insert"}, {111, "Delete"}, {112, "Macro"}, {113, "Mute"}, {114, "VolumeDown"},
	{115, "VolumeUp"}, {116, "Power"}, {117, "KPEqual"}, {118, "KPPlusMinus"}, {119, "Pause"}, {121, "KPComma"},
	{122, "Hangeul"}, {123, "Hanja"}, {124, "Yen"}, {125, "LeftMeta"}, {126, "RightMeta"}, {127, "Compose"},
	{128, "Stop"}, {129, "Again"}, {130, "Props"}, {131, "Undo"}, {132, "Front"}, {133, "Copy"}, {134, "Open"},
	{135, "Paste"}, {136, "Find"}, {137, "Cut"}, {138, "Help"}, {139, "Menu"}, {140, "Calc"}, {141, "Setup"},
	{142, "Sleep"}, {143, "WakeUp"}, {144, "File"}, {145, "SendFile"}, {146, "DeleteFile"}, {147, "X-fer"},
	{148, "Prog1"}, {149, "Prog2"}, {150, "WWW"}, {151, "MSDOS"}, {152, "Coffee"}, {153, "Direction"},
	{154, "CycleWindows"}, {155, "Mail"}, {156, "Bookmarks"}, {157, "Computer"}, {158, "Back"},
	{159, "Forward"}, {160, "CloseCD"}, {161, "EjectCD"}, {162, "EjectCloseCD"}, {163, "NextSong"},
	{164, "PlayPause"}, {165, "PreviousSong"}, {166, "StopCD"}, {167, "Record"}, {168, "Rewind"},
	{169, "Phone"}, {170, "ISOKey"}, {171, "Config"}, {172, "HomePage"}, {173, "Refresh"}, {174, "Exit"},
	{175, "Move"}, {176, "Edit"}, {177, "ScrollUp"}, {178, "ScrollDown"}, {179, "KPLeftParenthesis"},
	{180, "KPRightParenthesis"}, {181, "New"}, {182, "Redo"}, {183, "F13"}, {184, "F14"}, {185, "F15"},
	{186, "F16"}, {187, "F17"}, {188, "F18"}, {189, "F19"}, {190, "F20"}, {191, "F21"}, {192, "F22"},
	{193, "F23"}, {194, "F24"}, {200, "PlayCD"}, {201, "PauseCD"}, {202, "Prog3"}, {203, "Prog4"},
	{205, "Suspend"}, {206, "Close"}, {207, "Play"}, {208, "FastForward"}, {209, "BassBoost"}, {210, "Print"},
	{211, "HP"}, {212, "Camera"}, {213, "Sound"}, {214, "Question"}, {215, "Email"}, {216, "Chat"},
	{217, "Search"}, {218, "Connect"}, {219, "Finance"}, {220, "Sport"}, {221, "Shop"}, {222, "AlternateErase"},
	{223, "Cancel"}, {224, "BrightnessDown"}, {225, "BrightnessUp"}, {226, "Media"}, {227, "SwitchVideoMode"},
	{228, "KbdIlluminationToggle"}, {229, "KbdIlluminationDown"}, {230, "KbdIlluminationUp"}, {231, "Send"},
	{232, "Reply"}, {233, "ForwardMail"}, {234, "Save"}, {235, "Documents"}, {240, "Unknown"}, {256, "Btn0"},
	{257, "Btn1"}, {258, "Btn2"}, {259, "Btn3"}, {260, "Btn4"}, {261, "Btn5"}, {262, "Btn6"}, {263, "Btn7"},
	{264, "Btn8"}, {265, "Btn9"}, {272, "LeftBtn"}, {273, "RightBtn"}, {274, "MiddleBtn"}, {275, "SideBtn"},
	{276, "ExtraBtn"}, {277, "ForwardBtn"}, {278, "BackBtn"}, {279, "TaskBtn"}, {288, "Trigger"},
	{289, "ThumbBtn"}, {290, "ThumbBtn2"}, {291, "TopBtn"}, {292, "TopBtn2"}, {293, "PinkieBtn"},
	{294, "BaseBtn"}, {295, "BaseBtn2"}, {296, "BaseBtn3"}, {297, "BaseBtn4"}, {298, "BaseBtn5"},
	{299, "BaseBtn6"}, {303, "BtnDead"}, {304, "BtnA"}, {305, "BtnB"}, {306, "BtnC"}, {307, "BtnX"},
	{308, "BtnY"}, {309, "BtnZ"}, {310, "BtnTL"}, {311, "BtnTR"}, {312, "BtnTL2"}, {313, "BtnTR2"},
	{314, "BtnSelect"}, {315, "BtnStart"}, {316, "BtnMode"}, {317, "BtnThumbL"}, {318, "BtnThumbR"},
	{320, "ToolPen"}, {321, "ToolRubber"}, {322, "ToolBrush"}, {323, "ToolPencil"}, {324, "ToolAirbrush"},
	{325, "ToolFinger"}, {326, "ToolMouse"}, {327, "ToolLens"}, {330, "Touch"}, {331, "Stylus"},
	{332, "Stylus2"}, {333, "ToolDoubleTap"}, {334, "ToolTripleTap"}, {336, "WheelBtn"}, {337, "Gear up"},
	{352, "Ok"}, {353, "Select"}, {354, "Goto"}, {355, "Clear"}, {356, "Power2"}, {357, "Option"},
	{358, "Info"}, {359, "Time"}, {360, "Vendor"}, {361, "Archive"}, {362, "Program"}, {363, "Channel"},
	{364, "Favorites"}, {365, "EPG"}, {366, "PVR"}, {367, "MHP"}, {368, "Language"}, {369, "Title"},
	{370, "Subtitle"}, {371, "Angle"}, {372, "Zoom"}, {373, "Mode"}, {374, "Keyboard"}, {375, "Screen"},
	{376, "PC"}, {377, "TV"}, {378, "TV2"}, {379, "VCR"}, {380, "VCR2"}, {381, "Sat"}, {382, "Sat2"},
	{383, "CD"}, {384, "Tape"}, {385, "Radio"}, {386, "Tuner"}, {387, "Player"}, {388, "Text"}, {389, "DVD"},
	{390, "Aux"}, {391, "MP3"}, {392, "Audio"}, {393, "Video"}, {394, "Directory"}, {395, "List"},
	{396, "Memo"}, {397, "Calendar"}, {398, "Red"}, {399, "Green"}, {400, "Yellow"}, {401, "Blue"},
	{402, "ChannelUp"}, {403, "ChannelDown"}, {404, "First"}, {405, "Last"}, {406, "AB"}, {407, "Next"},
	{408, "Restart"}, {409, "Slow"}, {410, "Shuffle"}, {411, "Break"}, {412, "Previous"}, {413, "Digits"},
	{414, "TEEN"}, {415, "TWEN"}, {432, "SpellCheck"}, {433, "Logoff"}, {448, "DeleteEOL"}, {449, "DeleteEOS"},
	{450, "InsertLine"}, {451, "DeleteLine"}, {464, "Fn"}, {465, "Fn+ESC"}, {466, "Fn+F1"}, {467, "Fn+F2"},
	{468, "Fn+F3"}, {469, "Fn+F4"}, {470, "Fn+F5"}, {471, "Fn+F6"}, {472, "Fn+F7"}, {473, "Fn+F8"},
	{474, "Fn+F9"}, {475, "Fn+F10"}, {476, "Fn+F11"}, {477, "Fn+F12"}, {478, "Fn+1"}, {479, "Fn+2"},
	{480, "Fn+D"}, {481, "Fn+E"}, {482, "Fn+F"}, {483, "Fn+S"}, {484, "Fn+B"},
};
constexpr hid_code_name syn_names[] = {
	{0, "Report"}, {1, "Config"}, {2, "MT Report"},
};
constexpr hid_code_name rel_names[] = {
	{0, "X"}, {1, "Y"}, {2, "Z"}, {3, "Rx"}, {4, "Ry"}, {5, "Rz"}, {6, "HWheel"}, {7, "Dial"}, {8, "Wheel"},
	{9, "Misc"},
};
constexpr hid_code_name abs_names[] = {
	{0, "X"}, {1, "Y"}, {2, "Z"}, {3, "Rx"}, {4, "Ry"}, {5, "Rz"}, {6, "Throttle"}, {7, "Rudder"}, {8, "Wheel"},
	{9, "Gas"}, {10, "Brake"}, {16, "Hat0X"}, {17, "Hat0Y"}, {18, "Hat1X"}, {19, "Hat1Y"}, {20, "Hat2X"},
	{21, "Hat2Y"}, {22, "Hat3X"}, {23, "Hat 3Y"}, {24, "Pressure"}, {25, "Distance"}, {26, "XTilt"},
	{27, "YTilt"}, {28, "ToolWidth"}, {32, "Volume"}, {40, "Misc"}, {48, "MTMajor"}, {49, "MTMinor"},
	{50, "MTMajorW"}, {51, "MTMinorW"}, {52, "MTOrientation"}, {53, "MTPositionX"}, {54, "MTPositionY"},
	{55, "MTToolType"}, {56, "MTBlobID"},
};
constexpr hid_code_name misc_names[] = {
	{0, "Serial"}, {1, "Pulseled"}, {2, "Gesture"}, {3, "RawData"},
};
constexpr hid_code_name led_names[] = {
	{0, "NumLock"}, {1, "CapsLock"}, {2, "ScrollLock"}, {3, "Compose"}, {4, "Kana"}, {5, "Sleep"},
	{6, "Suspend"}, {7, "Mute"}, {8, "Misc"},
};
constexpr hid_code_name snd_names[] = {
	{0, "Click"}, {1, "Bell"}, {2, "Tone"},
};
constexpr hid_code_name rep_names[] = {
	{0, "Delay"}, {1, "Period"},
};

// Page rows are those whose description names a page: every row up to
// the next page row belongs to it. Page 0 is the first row.
bool is_page_row(const hid_usage_entry *e) { return e == hid_usage_table || e->page; }

constexpr const char *systems[5] = {"None", "SI Linear", "SI Rotation", "English Linear", "English Rotation"};

constexpr const char *units[5][8] = {
	{"None", "None", "None", "None", "None", "None", "None", "None"},
	{"None", "Centimeter", "Gram", "Seconds", "Kelvin", "Ampere", "Candela", "None"},
	{"None", "Radians", "Gram", "Seconds", "Kelvin", "Ampere", "Candela", "None"},
	{"None", "Inch", "Slug", "Seconds", "Fahrenheit", "Ampere", "Candela", "None"},
	{"None", "Degrees", "Slug", "Seconds", "Fahrenheit", "Ampere", "Candela", "None"},
};

constexpr const char *table[3] = {"INPUT", "OUTPUT", "FEATURE"};

struct event_type {
	unsigned type;
	const char *name;
	const hid_code_name *codes;
	unsigned ncodes;
};

#define CODES(t) t, sizeof(t) / sizeof(t[0])
constexpr event_type events[] = {
	{EV_SYN, "Sync", CODES(syn_names)},	{EV_KEY, "Key", CODES(key_names)},
	{EV_REL, "Relative", CODES(rel_names)}, {EV_ABS, "Absolute", CODES(abs_names)},
	{EV_MSC, "Misc", CODES(misc_names)},	{EV_LED, "LED", CODES(led_names)},
	{EV_SND, "Sound", CODES(snd_names)},	{EV_REP, "Repeat", CODES(rep_names)},
	{EV_FF, "ForceFeedback", nullptr, 0},	{EV_PWR, "Power", nullptr, 0},
	{EV_FF_STATUS, "ForceFeedbackStatus", nullptr, 0},
};
#undef CODES

// Text goes either to a sequence file or into a buffer of HID_DEBUG_BUFSIZE.
struct text_sink {
	seq_file *f;
	char *buf;
	size_t len;
};

__printf(2, 3) void sink_printf(text_sink *s, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	if (s->f) {
		char tmp[HID_DEBUG_BUFSIZE];
		vsnprintf(tmp, sizeof(tmp), fmt, args);
		seq_puts(s->f, tmp);
	} else if (s->len < HID_DEBUG_BUFSIZE - 1) {
		int n = vsnprintf(s->buf + s->len, HID_DEBUG_BUFSIZE - 1 - s->len, fmt, args);
		s->len += (size_t)n;
		if (s->len > HID_DEBUG_BUFSIZE - 1)
			s->len = HID_DEBUG_BUFSIZE - 1;
	}
	va_end(args);
}

void resolv_usage(text_sink *s, unsigned usage)
{
	unsigned page = usage >> 16, id = usage & 0xffff;
	const size_t n = sizeof(hid_usage_table) / sizeof(hid_usage_table[0]);
	for (size_t i = 0; i < n; i++) {
		const hid_usage_entry *p = &hid_usage_table[i];
		if (!is_page_row(p) || p->page != page)
			continue;
		sink_printf(s, "%s.", p->description);
		for (size_t j = i + 1; j < n && !is_page_row(&hid_usage_table[j]); j++)
			if (hid_usage_table[j].usage == id) {
				sink_printf(s, "%s", hid_usage_table[j].description);
				return;
			}
		sink_printf(s, "%04x", id);
		return;
	}
	sink_printf(s, "%04x.%04x", page, id);
}

const char *code_name(const event_type *t, unsigned code)
{
	for (unsigned i = 0; i < t->ncodes; i++)
		if (t->codes[i].code == code)
			return t->codes[i].name;
	return nullptr;
}

void resolv_event(text_sink *s, unsigned type, unsigned code)
{
	const event_type *t = nullptr;
	for (const event_type &e : events)
		if (e.type == type)
			t = &e;
	const char *c = t ? code_name(t, code) : nullptr;
	sink_printf(s, "%s.%s", t ? t->name : "?", c ? c : "?");
}

void dump_field(text_sink *s, const hid_field *field, int n)
{
	if (field->physical) {
		sink_printf(s, "%*sPhysical(", n, "");
		resolv_usage(s, field->physical);
		sink_printf(s, ")\n");
	}
	if (field->logical) {
		sink_printf(s, "%*sLogical(", n, "");
		resolv_usage(s, field->logical);
		sink_printf(s, ")\n");
	}
	sink_printf(s, "%*sUsage(%d)\n", n, "", field->usage_count);
	for (unsigned j = 0; j < field->usage_count; j++) {
		sink_printf(s, "%*s", n + 2, "");
		resolv_usage(s, field->usages[j].hid_code);
		sink_printf(s, "\n");
	}
	if (field->logical_minimum != field->logical_maximum) {
		sink_printf(s, "%*sLogical Minimum(%d)\n", n, "", field->logical_minimum);
		sink_printf(s, "%*sLogical Maximum(%d)\n", n, "", field->logical_maximum);
	}
	if (field->physical_minimum != field->physical_maximum) {
		sink_printf(s, "%*sPhysical Minimum(%d)\n", n, "", field->physical_minimum);
		sink_printf(s, "%*sPhysical Maximum(%d)\n", n, "", field->physical_maximum);
	}
	if (field->unit_exponent)
		sink_printf(s, "%*sUnit Exponent(%d)\n", n, "", field->unit_exponent);
	if (field->unit) {
		unsigned sys = field->unit & 0xf;
		if (sys > 4) {
			sink_printf(s, "%*sUnit(Invalid)\n", n, "");
		} else {
			bool earlier = false;
			sink_printf(s, "%*sUnit(%s : ", n, "", systems[sys]);
			for (unsigned i = 1; i < 8; i++) {
				unsigned nibble = (field->unit >> (i * 4)) & 0xf;
				if (!nibble)
					continue;
				if (earlier)
					sink_printf(s, "*");
				earlier = true;
				sink_printf(s, "%s", units[sys][i]);
				if (nibble != 1)
					sink_printf(s, "^%d", nibble > 7 ? (int)nibble - 16 : (int)nibble);
			}
			sink_printf(s, ")\n");
		}
	}
	sink_printf(s, "%*sReport Size(%u)\n", n, "", field->report_size);
	sink_printf(s, "%*sReport Count(%u)\n", n, "", field->report_count);
	sink_printf(s, "%*sReport Offset(%u)\n", n, "", field->report_offset);
	unsigned f = field->flags;
	sink_printf(s, "%*sFlags( ", n, "");
	if (f & HID_MAIN_ITEM_CONSTANT)
		sink_printf(s, "Constant ");
	sink_printf(s, f & HID_MAIN_ITEM_VARIABLE ? "Variable " : "Array ");
	sink_printf(s, f & HID_MAIN_ITEM_RELATIVE ? "Relative " : "Absolute ");
	if (f & HID_MAIN_ITEM_WRAP)
		sink_printf(s, "Wrap ");
	if (f & HID_MAIN_ITEM_NONLINEAR)
		sink_printf(s, "NonLinear ");
	if (f & HID_MAIN_ITEM_NO_PREFERRED)
		sink_printf(s, "NoPreferredState ");
	if (f & HID_MAIN_ITEM_NULL_STATE)
		sink_printf(s, "NullState ");
	if (f & HID_MAIN_ITEM_VOLATILE)
		sink_printf(s, "Volatile ");
	if (f & HID_MAIN_ITEM_BUFFERED_BYTE)
		sink_printf(s, "BufferedByte ");
	sink_printf(s, ")\n");
}

char *alloc_text(void)
{
	char *buf = (char *)kzalloc(HID_DEBUG_BUFSIZE, GFP_ATOMIC);
	if (!buf)
		printk(KERN_ERR "error allocating HID debug buffer\n");
	return buf;
}

// One reader of an "events" file.
struct hid_debug_list {
	char *ring;
	int read_pos __guarded_by(read_mutex);	/* moved by the reader */
	int write_pos __guarded_by(hdev->debug_list_lock);	/* moved by the writer */
	fasync_struct *fasync;
	hid_device *hdev;
	list_head node;	/* on hdev->debug_readers, under debug_list_lock */
	struct mutex read_mutex;
};

// Each side's look at the other's position, for the reader's empty test and
// poll: the writer moves write_pos only past text it has copied in, so a
// stale one shows less text, no more.
static int hid_debug_write_seen(const hid_debug_list *list) __no_lock_analysis { return READ_ONCE(list->write_pos); }
static int hid_debug_read_seen(const hid_debug_list *list) __no_lock_analysis { return READ_ONCE(list->read_pos); }

// A reader on hdev's list names hdev, whose debug_list_lock the caller holds.
static void hid_debug_reader_locked(const hid_debug_list *list)
	__asserts_held(list->hdev->debug_list_lock) { (void)list; }

} // namespace

dentry *hid_debug_root;

extern "C" {

char *hid_resolv_usage(unsigned usage, seq_file *f)
{
	text_sink s = {f, nullptr, 0};
	if (!f) {
		s.buf = alloc_text();
		if (!s.buf)
			return nullptr;
	}
	resolv_usage(&s, usage);
	return s.buf;
}

void hid_resolv_event(u8 type, u16 code, seq_file *f)
{
	text_sink s = {f, nullptr, 0};
	resolv_event(&s, type, code);
}

void hid_dump_field(hid_field *field, int indent, seq_file *f)
{
	text_sink s = {f, nullptr, 0};
	dump_field(&s, field, indent);
}

void hid_dump_device(hid_device *hdev, seq_file *f)
{
	text_sink s = {f, nullptr, 0};
	for (unsigned i = 0; i < HID_REPORT_TYPES; i++) {
		hid_report *report;
		list_for_each_entry(report, &hdev->report_sets[i].report_list, list) {
			sink_printf(&s, "  %s", table[i]);
			if (report->id)
				sink_printf(&s, "(%d)", report->id);
			sink_printf(&s, "[%s]", report->type < 3 ? table[report->type] : "?");
			sink_printf(&s, "\n");
			for (unsigned k = 0; k < report->field_count; k++) {
				sink_printf(&s, "    Field(%d)\n", k);
				dump_field(&s, report->fields[k], 6);
			}
		}
	}
}

// Completion context: copies the text into every reader's ring and
// never waits for a reader.
void hid_debug_event(hid_device *hdev, const char *buf)
{
	size_t len = strlen(buf);
	unsigned long flags;
	spin_lock_irqsave(&hdev->debug_list_lock, flags);
	hid_debug_list *list;
	list_for_each_entry(list, &hdev->debug_readers, node) {
		hid_debug_reader_locked(list);
		for (size_t i = 0; i < len; i++)
			list->ring[(list->write_pos + i) % HID_DEBUG_RING] = buf[i];
		list->write_pos = (int)((list->write_pos + len) % HID_DEBUG_RING);
	}
	spin_unlock_irqrestore(&hdev->debug_list_lock, flags);
}

void hid_dump_input(hid_device *hdev, hid_usage *usage, s32 value)
{
	if (!hid_debug_listened(hdev))
		return;
	char *buf = hid_resolv_usage(usage->hid_code, nullptr);
	if (!buf)
		return;
	size_t len = strlen(buf);
	snprintf(buf + len, HID_DEBUG_BUFSIZE - len - 1, " = %d\n", value);
	hid_debug_event(hdev, buf);
	kfree(buf);
	wake_up_interruptible(&hdev->debug_waitq);
}

static int hid_debug_rdesc_show(seq_file *f, void *)
{
	hid_device *hdev = (hid_device *)f->private_;
	for (unsigned i = 0; i < hdev->rdesc_size; i++)
		seq_printf(f, "%02x ", hdev->rdesc[i]);
	seq_printf(f, "\n\n");
	hid_dump_device(hdev, f);
	seq_printf(f, "\n");
	static constexpr unsigned mapped[] = {HID_INPUT_REPORT, HID_OUTPUT_REPORT};
	for (unsigned t : mapped) {
		hid_report *report;
		list_for_each_entry(report, &hdev->report_sets[t].report_list, list) {
			for (unsigned j = 0; j < report->field_count; j++) {
				hid_field *field = report->fields[j];
				for (unsigned k = 0; k < field->usage_count; k++) {
					hid_resolv_usage(field->usages[k].hid_code, f);
					seq_printf(f, " ---> ");
					hid_resolv_event(field->usages[k].type, field->usages[k].code, f);
					seq_printf(f, "\n");
				}
			}
		}
	}
	return 0;
}

static int hid_debug_rdesc_open(inode *inode, file *file)
{
	return single_open(file, hid_debug_rdesc_show, inode->i_private);
}

const file_operations hid_debug_rdesc_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = hid_debug_rdesc_open,
	.release = single_release,
};

// The reader holds a reference on the device: it may outlive the
// device's removal from the bus.
static int hid_debug_events_open(inode *inode, file *file)
{
	hid_debug_list *list = (hid_debug_list *)kzalloc(sizeof(*list), GFP_KERNEL);
	if (!list)
		return -ENOMEM;
	list->ring = (char *)kzalloc(HID_DEBUG_BUFSIZE, GFP_KERNEL);
	if (!list->ring) {
		kfree(list);
		return -ENOMEM;
	}
	hid_device *hdev = (hid_device *)inode->i_private;
	get_device(&hdev->dev);
	list->hdev = hdev;
	mutex_init(&list->read_mutex);
	file->private_data = list;
	unsigned long flags;
	spin_lock_irqsave(&hdev->debug_list_lock, flags);
	list_add_tail(&list->node, &hdev->debug_readers);
	spin_unlock_irqrestore(&hdev->debug_list_lock, flags);
	return 0;
}

static ssize_t hid_debug_events_read(file *file, char *buffer, size_t count, loff_t *)
{
	hid_debug_list *list = (hid_debug_list *)file->private_data;
	hid_device *hdev = list->hdev;
	if (mutex_lock_interruptible(&list->read_mutex))
		return -ERESTARTSYS;
	ssize_t ret = 0;
	while (list->read_pos == hid_debug_write_seen(list)) {
		if (file_flags_hint(file) & O_NONBLOCK) {
			ret = -EAGAIN;
			goto out;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			goto out;
		}
		if (!hid_debug_active_hint(hdev)) {
			ret = -EIO;
			goto out;
		}
		mutex_unlock(&list->read_mutex);
		(void)wait_event_interruptible(hdev->debug_waitq,
					       hid_debug_read_seen(list) != hid_debug_write_seen(list) || !hid_debug_active_hint(hdev) ||
						       signal_pending(current));
		if (mutex_lock_interruptible(&list->read_mutex))
			return -ERESTARTSYS;
	}
	{
		size_t done = 0;
		int pos = list->read_pos, end = hid_debug_write_seen(list);
		while (done < count && pos != end) {
			int stop = end > pos ? end : HID_DEBUG_RING;
			size_t n = (size_t)(stop - pos);
			if (n > count - done)
				n = count - done;
			if (copy_to_user(buffer + done, list->ring + pos, n)) {
				ret = -EFAULT;
				goto out;
			}
			done += n;
			pos = (int)((pos + n) % HID_DEBUG_RING);
		}
		list->read_pos = pos;
		ret = (ssize_t)done;
	}
out:
	mutex_unlock(&list->read_mutex);
	return ret;
}

static unsigned int hid_debug_events_poll(file *file, poll_table *wait)
{
	hid_debug_list *list = (hid_debug_list *)file->private_data;
	poll_wait(file, &list->hdev->debug_waitq, wait);
	if (hid_debug_read_seen(list) != hid_debug_write_seen(list))
		return POLLIN | POLLRDNORM;
	if (!hid_debug_active_hint(list->hdev))
		return POLLERR | POLLHUP;
	return 0;
}

static int hid_debug_events_release(inode *, file *file)
{
	hid_debug_list *list = (hid_debug_list *)file->private_data;
	hid_device *hdev = list->hdev;
	unsigned long flags;
	spin_lock_irqsave(&hdev->debug_list_lock, flags);
	list_del(&list->node);
	spin_unlock_irqrestore(&hdev->debug_list_lock, flags);
	put_device(&hdev->dev);
	kfree(list->ring);
	kfree(list);
	return 0;
}

const file_operations hid_debug_events_fops = {
	.owner = nullptr,
	.read = hid_debug_events_read,
	.poll = hid_debug_events_poll,
	.open = hid_debug_events_open,
	.release = hid_debug_events_release,
};

void hid_debug_register(hid_device *hdev, const char *name)
{
	hdev->debug_dir = debugfs_create_dir(name, hid_debug_root);
	hdev->debug_rdesc = debugfs_create_file("rdesc", 0400, hdev->debug_dir, hdev, &hid_debug_rdesc_fops);
	hdev->debug_events = debugfs_create_file("events", 0400, hdev->debug_dir, hdev, &hid_debug_events_fops);
	WRITE_ONCE(hdev->debug_active, 1);
}

void hid_debug_unregister(hid_device *hdev)
{
	WRITE_ONCE(hdev->debug_active, 0);
	wake_up_interruptible(&hdev->debug_waitq);
	debugfs_remove(hdev->debug_rdesc);
	debugfs_remove(hdev->debug_events);
	debugfs_remove(hdev->debug_dir);
	hdev->debug_rdesc = hdev->debug_events = hdev->debug_dir = nullptr;
}

void hid_debug_init(void)
{
	hid_debug_root = debugfs_create_dir("hid", nullptr);
}

void hid_debug_exit(void)
{
	debugfs_remove_recursive(hid_debug_root);
}

} // extern "C"
