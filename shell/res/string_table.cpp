/*
 * Maps string ids to a Chinese or an English text. lang_string scans the table in order for the
 * first matching id; it returns the Chinese text for language 1 and the English text for any other
 * value. An unknown id yields an empty string. LoadLangString does the same lookup with the
 * language from the program's configuration.
 */
#include "shell/res/string_table.h"

#include "platform/config.h"

namespace {

// The source is UTF-8, and so are the texts.
struct entry {
    int id;
    // zh is returned only for language 1; en is returned for every other language value.
    const char *zh;
    const char *en;
};

// The ids are unique and ascending, but the lookup is a linear scan that does not rely on order,
// so a duplicated id would only ever return its first row. Several ids share the same text, and
// texts such as "\r\n" line breaks or '&' mnemonics reach callers exactly as written.
const entry table[] = {
    {103, "Ostrelle\r\n状态： ", "Ostrelle\r\nStatus: "},
    {104, "另存为", "Save As"},
    {105, "MireltaDuvo信息", "Ostrelle"},
    {106, "设置", "Setting"},
    {107, "关于 MireltaDuvo", "About Mirelta Duvo Connector"},
    {108, "连接失败", "Disconnected"},
    {109, "连接失败", "Disconnected"},
    {110, "连接失败", "Disconnected"},
    {111, "连接成功", "Connected"},
    {112, "连接成功", "Connected"},
    {113, "连接失败", "Disconnected"},
    {114, "应用程序已在运行...", "Application is already running..."},
    {116, "温馨提示", "Ostrelle"},
    {120, "版本信息：", "Version: "},
    {123, "检测到新版本 %s，是否下载安装？", "A new version %s was found. Do you want to update?"},
    {124, "版本更新提示", "Update Info"},
    {125, "配对失败!请检查话机端的Duvo模式和网络",
     "Connect failed! Please check the setting on the phone and network!"},
    {127, "取消话机Syslog(&C)", "Cancel Phone Syslog(&C)"},
    {128, "连接失败", "Disconnected"},
    {129, "Ostrelle初始化失败", "Ostrelle init failed!"},
    {137, "USB驱动安装失败，请等待USB驱动重新安装成功",
     "USB driver init fail, please wait usb install "},
    {140, "IP为空，请输入话机IP！", "Please enter your phone IP!"},
    {141, "Ostrelle\r\n", "Ostrelle\r\n"},
    {153, "应用程序已停止工作", "The Application has stopped working"},
    {154, "Ostrelle", "Ostrelle"},
    {155, "请检查输入的配对码是否有误", "Wrong pairing code,check again please!"},
    {156, "配对失败！请检查端口设置和网络状况！",
     "Connect failed!Please check the setting on the phone and network!"},
    {157, "提交失败！", "Submit failed!"},
    {158, "感谢您的反馈!", "Thanks for your feedback!"},
    {159, "确定", "Confirm"},
    {160, "意见反馈", "Feedback"},
    {161, "语言", "Language"},
    {162, " 允许开机启动", "  Start on boot"},
    {163, "信令端口", "Signal port"},
    {164, "媒体端口", "Media port"},
    {165, "关于:", "About:"},
    {166, "端口无效", "Port is Invalid!"},
    {167, "开启数据抓包，本次抓包将在此次Duvo连接结束后自动结束或者再次重复此操作结束抓包",
     "Capture audio data start!"},
    {168, "关闭数据抓包，抓包数据保存位置同日志保存位置相同", "Capture audio data finish."},
    {169, "提交", "Submit"},
    {170, "提交中...", "Submitting..."},
    // The pairing-code dialog's prompt (a template text, kept here with the rest).
    {171, "请输入话机上显示的配对码", "Enter Pairing Code which is shown on your phone"},
    // Menus, dialog controls and accessible names.
    {401, "设置(&S)", "Setting(&S)"},
    {402, "退出(&E)", "Exit(&E)"},
    {403, "显示/隐藏(&S)", "Show/Hide(&S)"},
    {404, "开启日志服务(&K)", "Start Log Service(&K)"},
    {405, "开启SRTP(&T)", "Enable Srtp (&T)"},
    {406, "音频数据抓取", "Capture Audio Data"},
    {407, "调试模式(&D)", "Debug Mode(&D)"},
    {408, "设置(&P)", "Setting(&P)"},
    {409, "导出日志(&O)", "Export Log(&O)"},
    {410, "关于(&A)", "About(&A)"},
    {420, "确定", "OK"},
    {421, "取消", "Cancel"},
    {422, "开机自启动", "Run automatically when starting Windows"},
    {423, "直连", "Wired"},
    {424, "重置IP", "ResetIP"},
    {425, "范围：1025-65535", "Range:1025-65535"},
    {426, "English (英文)", "English"},
    {427, "Chinese (简体中文)", "Chinese"},
    {428, "话机IP", "Phone IP"},
    {429, "菜单(&M)", "Menu(&M)"},
    {430, "是(&Y)", "&Yes"},
    {431, "否(&N)", "&No"},
    {432, "状态图片", "Status picture"},
    {501, "问题描述（可选）", "Issue Description(Optional)"},
    {502, "上传图片可帮助我们更快定位问题（可选）",
     "Please upload the related pictures to help us identify the problem (Optional)"},
    {503, "联系方式（可选）", "Contact Information"},
    {504, "上传错误日志，帮助我们更快定位问题",
     "Please  upload system log to help us to analyze the problem"},
    {505, "删除", "Delete"},
    {506, "请输入问题发生的时间点，以及详细的问题描述（可选）",
     "Please input the time that the issue happened and the detailed description (optional)"},
    {507, "邮箱/QQ/微信或手机号（选填，方便我们联系您）", "Email or Skype(optional)"},
    {508, "添加图片", "Add a picture"},
    {510, "正在导出日志...", "Exporting the log..."},
    {511, "日志导出失败，无法写入该文件。", "The log could not be exported to that file."},
    {512, "已添加的图片", "Attached pictures"},
};

}  // namespace

// For example, lang_string(106, 0) and lang_string(106, 2) both give "Setting", and
// lang_string(999, 1) gives "". The result is a new std::string built from the chosen literal.
std::string lang_string(int id, int lang) {
    for (const entry &e : table)
        if (e.id == id) return lang == 1 ? e.zh : e.en;
    return "";
}

std::string LoadLangString(int id) {
    // config_get() is read on every call, so a changed configured language applies to the next
    // lookup.
    return lang_string(id, config_get().lang);
}
