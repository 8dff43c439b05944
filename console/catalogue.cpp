// The bilingual message catalogue: every operator-facing text of the node, by key.
// Texts are compiled in; the two maps hold exactly the same keys.
#include "console/catalogue.hpp"

namespace console {

namespace {

// Each language map is filled from one initializer list; texts use %{name} placeholders that
// fill_placeholders replaces from the caller's Args, and a name the caller does not pass stays in
// the text as written.
Catalogue build() {
  Catalogue c;
  // Keys are matched exactly and with case, so "Timeout" and "timeout" would be different keys;
  // some texts carry their own \n, so one entry can span several terminal lines.
  c["en"] = {
      {"device-offline", "Device offline"},
      {"Motor-receive-not-match",
       "Motor receive not match, Please check the motor id and the motor driver package."},
      {"Invalid-input", "Invalid input, please enter y or n."},
      {"will-auto-detect", "%{something} is not set, will auto detect."},
      {"get-devices-from-param", "Get devices from ros-param, skip device capture."},
      {"arm-series-match", "Arm series match!"},
      {"arm-series-not-match",
       "Arm series not match, expected: %{expected}, actual: %{actual}. Please check the drive package and "
       "your robotic arm model. \n If it was intentional on your part, you can enter 'y' to continue "
       "running, but we will no longer be responsible for what happens. \n If you are not sure what "
       "happened, please enter 'n' to end the run and contact us."},
      {"state-emergency-stop",
       "\nEmergency stop occur: The reason is: %{reason}\n is_remotely_clearable: %{clearable}\n Category: "
       "%{category} \n"},
      {"use-default-joint-config", "config_file_path is not set, use default joint config:"},
      {"vel-limit", "Motor %{motor}: Velocity was limited in [%{vel}]"},
      {"ros-init-finish", "ROS initialization finished!"},
      {"init-finished", "Arm controller Initialization finished, ready to receive commands!"},
      {"waiting-for-init", "Waiting for feedback from the arm controller to init."},
      {"Timeout", "%{something} timeout"},
      {"waiting-for-connection", "Waiting the commander to connect to the arm controller...."},
      {"failed-to-open-web-device",
       "Failed to connect to %{device}, reason: %{reason}, please check device path and permissions."},
      {"vel-should-be-positive", "Motor %{motor}: Velocity should be positive, speed is set to 0."},
      {"init-pose", "Moving to initial position..."},
      {"pos-limit", "Motor %{motor}: Position was limited in [%{min_pos}, %{max_pos}]"},
      {"state-motor-error", "Motor error occur: id: %{motor_id} error: %{error} \n"},
      {"ros-init-start", "ROS initialization started."},
      {"waiting-for-master", "Waiting for the ROS master at %{uri}..."},
  };
  // translate reaches this map for "zh-CN" directly and for longer tags such as "zh-CN-x" after
  // shorter_tag cuts them; a tag like "zh" or "zh-TW" finds no map here and ends on "en".
  c["zh-CN"] = {
      {"device-offline", "设备已离线"},
      {"Motor-receive-not-match", "电机接收不匹配，请检查电机id和电机驱动包。"},
      {"Invalid-input", "输入无效，请按y或进行确认。"},
      {"will-auto-detect", "%{something}未设置，将自动检测。"},
      {"get-devices-from-param", "已从ros-param获取设备列表，跳过设备捕获。"},
      {"arm-series-match", "机械臂系列匹配！"},
      {"arm-series-not-match",
       "机械臂系列不匹配，期望值：%{expected}，实际值：%{actual}。请检查驱动包和机械臂型号。\n "
       "如果是您有意在不匹配的情况下继续运行，请输入'y'，但我们将不再对运行结果负责。\n "
       "如果您不确定发生了什么，请输入'n'结束运行并联系我们。"},
      {"state-emergency-stop",
       "\n正在急停中，原因：%{reason}\n 是否可远程清除：%{clearable}\n 急停类别：%{category} \n"},
      {"use-default-joint-config", "'config_file_path'未设置，使用默认关节配置文件:"},
      {"vel-limit", "Motor %{motor}：速度已限制在[%{vel}]"},
      {"ros-init-finish", "ROS初始化完成！"},
      {"init-finished", "机械臂控制器初始化完成, 准备接收指令！"},
      {"waiting-for-init", "等待机械臂控制器反馈初始化信息。"},
      {"Timeout", "%{something}超时"},
      {"waiting-for-connection", "等待指令中..."},
      {"failed-to-open-web-device", "无法连接到%{device}，原因：%{reason}，请检查设备连接状态和权限。"},
      {"vel-should-be-positive", "Motor %{motor}：速度应为正值, 已将速度设置为0。"},
      {"init-pose", "正在移动到初始位置..."},
      {"pos-limit", "Motor %{motor}：位置已限制在[%{min_pos}, %{max_pos}]"},
      {"state-motor-error", "电机错误发生：id：%{motor_id} 错误：%{error} \n"},
      {"ros-init-start", "ROS初始化开始。"},
      {"waiting-for-master", "正在等待ROS主节点%{uri}..."},
  };
  // Returned into the function-local static of catalogue(), its only caller.
  return c;
}

// Texts the node adds beyond the operator catalogue above, kept apart so that the
// catalogue's own key set stays as it is.
Catalogue build_added() {
  // Looked up only after catalogue() misses for the same tag, so a key here that also appeared
  // there would never be shown.
  Catalogue c;
  // "console-lines-dropped" is written by the output thread, with a count argument, after its
  // queue had to drop lines.
  c["en"] = {
      {"console-lines-dropped", "Console output fell behind: %{count} lines were dropped."},
      {"service-done", "Service %{service} called: %{message}"},
      {"service-refused", "Service %{service} called and refused: %{message}"},
      {"speed-scaling-refused",
       "Speed scaling %{value} refused: the factor must be a number from 0 to 1; %{in_use} stays in use"},
  };
  // Placeholder names must match the "en" texts, since both languages are filled from the same
  // Args.
  c["zh-CN"] = {
      {"console-lines-dropped", "控制台输出跟不上，已丢弃%{count}行消息。"},
      {"service-done", "已调用服务%{service}：%{message}"},
      {"service-refused", "已调用服务%{service}，被拒绝：%{message}"},
      {"speed-scaling-refused", "速度缩放系数%{value}被拒绝：系数必须是0到1之间的数；继续使用%{in_use}"},
  };
  return c;
}

}  // namespace

// The function-local static is initialised once even when several threads call at the same time;
// later callers wait for the first to finish building, then share the same map, so pointers into
// it stay valid for the rest of the process.
const Catalogue& catalogue() {
  // Built once, on first use, under the static-initialisation guard; read-only afterwards.
  static const Catalogue c = build();
  return c;
}

const Catalogue& added_catalogue() {
  // A separate static from catalogue(), built on the first lookup that misses in the catalogue or
  // on any direct call.
  static const Catalogue c = build_added();
  return c;
}

}  // namespace console
