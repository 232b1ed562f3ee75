<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>AccountDialog</name>
    <message>
        <source>Account</source>
        <translation>账号</translation>
    </message>
    <message>
        <source>Bucket:</source>
        <translation>存储桶：</translation>
    </message>
    <message>
        <source>Access key:</source>
        <translation>访问密钥：</translation>
    </message>
    <message>
        <source>Secret key:</source>
        <translation>私密密钥：</translation>
    </message>
    <message>
        <source>Listing host:</source>
        <translation>列表主机：</translation>
    </message>
    <message>
        <source>Upload host:</source>
        <translation>上传主机：</translation>
    </message>
    <message>
        <source>Manage host:</source>
        <translation>管理主机：</translation>
    </message>
    <message>
        <source>Download address:</source>
        <translation>下载地址：</translation>
    </message>
    <message>
        <source>Use the local sandbox</source>
        <translation>使用本地沙盒</translation>
    </message>
    <message>
        <source>Test</source>
        <translation>测试</translation>
    </message>
    <message>
        <source>A sandbox&apos;s client.ini</source>
        <translation>沙盒的 client.ini</translation>
    </message>
    <message>
        <source>client.ini (client.ini);;All files (*)</source>
        <translation>client.ini (client.ini);;所有文件 (*)</translation>
    </message>
    <message>
        <source>The account works: the bucket %1 is empty.</source>
        <translation>账号可用：存储桶 %1 是空的。</translation>
    </message>
    <message>
        <source>The account works: the bucket %1 lists objects.</source>
        <translation>账号可用：存储桶 %1 中有对象。</translation>
    </message>
    <message>
        <source>The test failed: %1</source>
        <translation>测试失败：%1</translation>
    </message>
    <message>
        <source>The secret key is saved in the settings file %1, which only you can read: %2.</source>
        <translation>私密密钥已保存在只有您本人可以读取的设置文件 %1 中：%2。</translation>
    </message>
    <message>
        <source>Default profile</source>
        <translation>默认配置</translation>
    </message>
    <message>
        <source>New profile…</source>
        <translation>新建配置…</translation>
    </message>
    <message>
        <source>Remove profile</source>
        <translation>删除配置</translation>
    </message>
    <message>
        <source>Profile:</source>
        <translation>配置：</translation>
    </message>
    <message>
        <source>New profile</source>
        <translation>新建配置</translation>
    </message>
    <message>
        <source>The new profile&apos;s name:</source>
        <translation>新配置的名称：</translation>
    </message>
    <message>
        <source>A profile&apos;s name holds no &quot;]&quot; and no line break.</source>
        <translation>配置名称不能包含“]”或换行。</translation>
    </message>
    <message>
        <source>The bucket, the access key and the secret key are your storage account&apos;s: its console lists the keys. Without an account, &quot;Use the local sandbox&quot; sets up a sandbox service on this computer to try Bucketdesk with.</source>
        <translation>存储桶、访问密钥和私密密钥都属于您的存储账户，可在其控制台的密钥页面找到。没有账户时，“使用本地沙盒”会在本机设置一个沙盒服务，供您试用 Bucketdesk。</translation>
    </message>
    <message>
        <source>A local sandbox is set up in %1. Start it with:
bucketdesk-sandbox serve --data %1</source>
        <translation>已在 %1 中设置本地沙盒。用以下命令启动它：
bucketdesk-sandbox serve --data %1</translation>
    </message>
    <message>
        <source>The local sandbox could not be set up in %1: %2</source>
        <translation>无法在 %1 中设置本地沙盒：%2</translation>
    </message>
    <message>
        <source>Remove the profile %1 from %2?</source>
        <translation>要从 %2 中删除配置 %1 吗？</translation>
    </message>
    <message>
        <source>Make default</source>
        <translation>设为默认</translation>
    </message>
    <message>
        <source>Make this profile the default one; the default so far keeps a name of its own</source>
        <translation>把此配置设为默认配置；原来的默认配置另取一个名字保留</translation>
    </message>
    <message>
        <source>%1 becomes the default profile, as saved in %2.
The default profile so far is kept as the profile:</source>
        <translation>%1 将成为默认配置（按 %2 中保存的内容）。
原来的默认配置保留为配置：</translation>
    </message>
    <message>
        <source>previous</source>
        <translation>原默认</translation>
    </message>
    <message>
        <source>Bandwidth limit:</source>
        <translation>带宽限制：</translation>
    </message>
    <message>
        <source>none; or 4M, or 4M:1M for sending:receiving</source>
        <translation>不限；或 4M，或 4M:1M 表示 发送:接收</translation>
    </message>
    <message>
        <source>Bytes per second for the transfers of this account: K, M and G are 1024, 1024², 1024³; a rate before &quot;:&quot; for sending, after it for receiving</source>
        <translation>此账户传输的每秒字节数：K、M、G 分别为 1024、1024²、1024³；&quot;:&quot; 前为发送速率，后为接收速率</translation>
    </message>
</context>
<context>
    <name>BatchNotifier</name>
    <message>
        <source>Bucketdesk: transfers ended</source>
        <translation>Bucketdesk：传输已结束</translation>
    </message>
    <message>
        <source>%1: %2</source>
        <translation>%1：%2</translation>
    </message>
    <message>
        <source>%1 of %2 files done.</source>
        <translation>%2 个文件中已完成 %1 个。</translation>
    </message>
    <message>
        <source>Failed:</source>
        <translation>失败：</translation>
    </message>
    <message>
        <source>and %1 more</source>
        <translation>另有 %1 项</translation>
    </message>
    <message>
        <source>Stopped: %1 not transferred.</source>
        <translation>已停止：%1 个未传输。</translation>
    </message>
</context>
<context>
    <name>ListingModel</name>
    <message>
        <source>Name</source>
        <translation>名称</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>大小</translation>
    </message>
    <message>
        <source>Uploaded</source>
        <translation>上传时间</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Upload Files…</source>
        <translation>上传文件…</translation>
    </message>
    <message>
        <source>Choose files to upload into the folder shown</source>
        <translation>选择要上传到当前文件夹的文件</translation>
    </message>
    <message>
        <source>Upload Folder…</source>
        <translation>上传文件夹…</translation>
    </message>
    <message>
        <source>Choose a folder to upload with everything in it</source>
        <translation>选择要连同其全部内容上传的文件夹</translation>
    </message>
    <message>
        <source>Upload…</source>
        <translation>上传…</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>退出</translation>
    </message>
    <message>
        <source>Close the window</source>
        <translation>关闭窗口</translation>
    </message>
    <message>
        <source>Select All</source>
        <translation>全选</translation>
    </message>
    <message>
        <source>Select every row shown</source>
        <translation>选中显示的所有行</translation>
    </message>
    <message>
        <source>Find</source>
        <translation>查找</translation>
    </message>
    <message>
        <source>Show only the names that hold a text</source>
        <translation>只显示包含某段文字的名称</translation>
    </message>
    <message>
        <source>Folders</source>
        <translation>文件夹</translation>
    </message>
    <message>
        <source>Show the bucket folder by folder</source>
        <translation>按文件夹逐层显示存储桶</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>刷新</translation>
    </message>
    <message>
        <source>List the folder shown again</source>
        <translation>重新列出当前文件夹</translation>
    </message>
    <message>
        <source>Transfers</source>
        <translation>传输</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>停止</translation>
    </message>
    <message>
        <source>Stop the running command</source>
        <translation>停止正在运行的命令</translation>
    </message>
    <message>
        <source>Account settings…</source>
        <translation>账户设置…</translation>
    </message>
    <message>
        <source>The bucket, the keys and the hosts</source>
        <translation>存储桶、密钥和主机</translation>
    </message>
    <message>
        <source>Manual</source>
        <translation>手册</translation>
    </message>
    <message>
        <source>The window&apos;s keys and its manual</source>
        <translation>窗口的快捷键及其手册</translation>
    </message>
    <message>
        <source>About</source>
        <translation>关于</translation>
    </message>
    <message>
        <source>The version and the settings file</source>
        <translation>版本和设置文件</translation>
    </message>
    <message>
        <source>Download the selected objects into a folder</source>
        <translation>把选中的对象下载到一个文件夹</translation>
    </message>
    <message>
        <source>Put the selected keys on the clipboard</source>
        <translation>把选中的键名放到剪贴板</translation>
    </message>
    <message>
        <source>Give the selected object another key</source>
        <translation>给选中的对象换一个键名</translation>
    </message>
    <message>
        <source>Move the selected objects into another folder</source>
        <translation>把选中的对象移到另一个文件夹</translation>
    </message>
    <message>
        <source>Copy the selected objects into another folder</source>
        <translation>把选中的对象复制到另一个文件夹</translation>
    </message>
    <message>
        <source>Delete the selected objects from the bucket</source>
        <translation>从存储桶删除选中的对象</translation>
    </message>
    <message>
        <source>What a sync of a local folder would upload</source>
        <translation>同步一个本地文件夹时会上传什么</translation>
    </message>
    <message>
        <source>%1 (%2)</source>
        <translation>%1（%2）</translation>
    </message>
    <message>
        <source>Command</source>
        <translation>命令</translation>
    </message>
    <message>
        <source>What the running command is doing, or how the last one ended</source>
        <translation>正在运行的命令在做什么，或上一个命令如何结束</translation>
    </message>
    <message>
        <source>Counts</source>
        <translation>计数</translation>
    </message>
    <message>
        <source>The folders, objects and bytes shown, and those selected</source>
        <translation>显示的文件夹、对象和字节数，以及选中的部分</translation>
    </message>
    <message>
        <source>&amp;File</source>
        <translation>文件(&amp;F)</translation>
    </message>
    <message>
        <source>&amp;Edit</source>
        <translation>编辑(&amp;E)</translation>
    </message>
    <message>
        <source>&amp;View</source>
        <translation>查看(&amp;V)</translation>
    </message>
    <message>
        <source>&amp;Account</source>
        <translation>账户(&amp;A)</translation>
    </message>
    <message>
        <source>&amp;Help</source>
        <translation>帮助(&amp;H)</translation>
    </message>
    <message>
        <source>Toolbar</source>
        <translation>工具栏</translation>
    </message>
    <message>
        <source>Show or hide the toolbar</source>
        <translation>显示或隐藏工具栏</translation>
    </message>
    <message>
        <source>%1; %2</source>
        <translation>%1；%2</translation>
    </message>
    <message>
        <source>The menus name every command and its key.

Enter or a double click opens a folder; Backspace or Alt+Up goes up.
Ctrl+L types a path; Esc stops the running command.

The whole manual: man bucketdesk (and man bucketdesk-cli for the tool).</source>
        <translation>菜单列出每个命令及其快捷键。

按 Enter 或双击打开文件夹；按 Backspace 或 Alt+Up 返回上一级。
Ctrl+L 输入路径；Esc 停止正在运行的命令。

完整手册：man bucketdesk（命令行工具见 man bucketdesk-cli）。</translation>
    </message>
    <message>
        <source>The bucket shown: choose another of the account&apos;s, or type its name and press Enter</source>
        <translation>显示的存储桶：选择该账户的另一个存储桶，或输入其名称并按 Enter</translation>
    </message>
    <message>
        <source>Bucket</source>
        <translation>存储桶</translation>
    </message>
    <message>
        <source>Default profile</source>
        <translation>默认配置</translation>
    </message>
    <message>
        <source>Put signed download links of the selected objects on the clipboard</source>
        <translation>把选中对象的签名下载链接放到剪贴板</translation>
    </message>
    <message>
        <source>Show the key, size, hash, type and upload time of the selected object</source>
        <translation>显示选中对象的键名、大小、哈希、类型和上传时间</translation>
    </message>
    <message>
        <source>Show the bucket of this profile&apos;s account</source>
        <translation>显示此配置的账户的存储桶</translation>
    </message>
    <message>
        <source>default</source>
        <translation>默认</translation>
    </message>
    <message>
        <source>Show or hide the transfers panel</source>
        <translation>显示或隐藏传输面板</translation>
    </message>
    <message>
        <source>Transferring: %1 (Esc stops it)</source>
        <translation>正在传输：%1（按 Esc 停止）</translation>
    </message>
</context>
<context>
    <name>QFileSystemModel</name>
    <message>
        <source>Size</source>
        <translation>大小</translation>
    </message>
</context>
<context>
    <name>QPlatformTheme</name>
    <message>
        <source>Yes to &amp;All</source>
        <translation>全部是(&amp;A)</translation>
    </message>
    <message>
        <source>N&amp;o to All</source>
        <translation>全部否(&amp;O)</translation>
    </message>
</context>
<context>
    <name>TForm1</name>
    <message>
        <source>Listing failed: %1</source>
        <translation>获取列表失败：%1</translation>
    </message>
    <message>
        <source>Listing failed after %1 objects: %2</source>
        <translation>已列出 %1 个对象后获取列表失败：%2</translation>
    </message>
    <message>
        <source>Uploaded 1 file.</source>
        <translation>已上传 1 个文件。</translation>
    </message>
    <message>
        <source>Uploaded %1 files.</source>
        <translation>已上传 %1 个文件。</translation>
    </message>
    <message>
        <source>Uploaded %1 of 1 file.</source>
        <translation>1 个文件中已上传 %1 个。</translation>
    </message>
    <message>
        <source>Uploaded %1 of %2 files.</source>
        <translation>%2 个文件中已上传 %1 个。</translation>
    </message>
    <message>
        <source>Downloaded 1 file.</source>
        <translation>已下载 1 个文件。</translation>
    </message>
    <message>
        <source>Downloaded %1 files.</source>
        <translation>已下载 %1 个文件。</translation>
    </message>
    <message>
        <source>Downloaded %1 of 1 file.</source>
        <translation>1 个文件中已下载 %1 个。</translation>
    </message>
    <message>
        <source>Downloaded %1 of %2 files.</source>
        <translation>%2 个文件中已下载 %1 个。</translation>
    </message>
    <message>
        <source>Deleted 1 object.</source>
        <translation>已删除 1 个对象。</translation>
    </message>
    <message>
        <source>Deleted %1 objects.</source>
        <translation>已删除 %1 个对象。</translation>
    </message>
    <message>
        <source>Deleted %1 of 1 object.</source>
        <translation>1 个对象中已删除 %1 个。</translation>
    </message>
    <message>
        <source>Deleted %1 of %2 objects.</source>
        <translation>%2 个对象中已删除 %1 个。</translation>
    </message>
    <message>
        <source>Copied 1 object.</source>
        <translation>已复制 1 个对象。</translation>
    </message>
    <message>
        <source>Copied %1 objects.</source>
        <translation>已复制 %1 个对象。</translation>
    </message>
    <message>
        <source>Copied %1 of 1 object.</source>
        <translation>1 个对象中已复制 %1 个。</translation>
    </message>
    <message>
        <source>Copied %1 of %2 objects.</source>
        <translation>%2 个对象中已复制 %1 个。</translation>
    </message>
    <message>
        <source>Moved 1 object.</source>
        <translation>已移动 1 个对象。</translation>
    </message>
    <message>
        <source>Moved %1 objects.</source>
        <translation>已移动 %1 个对象。</translation>
    </message>
    <message>
        <source>Moved %1 of 1 object.</source>
        <translation>1 个对象中已移动 %1 个。</translation>
    </message>
    <message>
        <source>Moved %1 of %2 objects.</source>
        <translation>%2 个对象中已移动 %1 个。</translation>
    </message>
    <message>
        <source>%1: %2</source>
        <translation>%1：%2</translation>
    </message>
    <message>
        <source>and %1 more</source>
        <translation>另有 %1 项</translation>
    </message>
    <message>
        <source>Stop (Esc)</source>
        <translation>停止 (Esc)</translation>
    </message>
    <message>
        <source>Unknown failure</source>
        <translation>未知错误</translation>
    </message>
    <message>
        <source>A transfer is running. Stop it and close the window?</source>
        <translation>正在传输。要停止传输并关闭窗口吗？</translation>
    </message>
    <message>
        <source>About Bucketdesk</source>
        <translation>关于 Bucketdesk</translation>
    </message>
    <message>
        <source>Bucketdesk %1
Settings: %2</source>
        <translation>Bucketdesk %1
设置文件：%2</translation>
    </message>
    <message>
        <source>Listing entries skipped: %1 (not objects, or without a key, fsize or putTime).</source>
        <translation>跳过了 %1 个列表条目（不是对象，或缺少 key、fsize 或 putTime）。</translation>
    </message>
    <message>
        <source>%1 selected, %2</source>
        <translation>已选择 %1 个，%2</translation>
    </message>
    <message>
        <source>1 object, %1</source>
        <translation>1 个对象，%1</translation>
    </message>
    <message>
        <source>%1 objects, %2</source>
        <translation>%1 个对象，%2</translation>
    </message>
    <message>
        <source>Compare with folder</source>
        <translation>与文件夹比较</translation>
    </message>
    <message>
        <source>the bucket</source>
        <translation>存储桶</translation>
    </message>
    <message>
        <source>&quot;%1&quot;</source>
        <translation>“%1”</translation>
    </message>
    <message>
        <source>Nothing to upload: the %1 files of %2 are in %3 as they are.</source>
        <translation>无需上传：%2 中的 %1 个文件与%3中的相同。</translation>
    </message>
    <message>
        <source>%1 of the files in %2 are new or changed (%3) and would be uploaded to %4; %5 is unchanged.</source>
        <translation>%2 中有 %1 个文件是新增或已更改的（%3），将上传到%4；%5 个未更改。</translation>
    </message>
    <message>
        <source>%1 of the files in %2 are new or changed (%3) and would be uploaded to %4; %5 are unchanged.</source>
        <translation>%2 中有 %1 个文件是新增或已更改的（%3），将上传到%4；%5 个未更改。</translation>
    </message>
    <message>
        <source> %1 cannot be compared.</source>
        <translation>%1 个文件无法比较。</translation>
    </message>
    <message>
        <source>… and %1 more</source>
        <translation>…… 另有 %1 个</translation>
    </message>
    <message>
        <source>Upload changes</source>
        <translation>上传更改</translation>
    </message>
    <message>
        <source>The folder shown; type a path and press Enter to open it</source>
        <translation>当前显示的文件夹；输入路径并按 Enter 键打开</translation>
    </message>
    <message>
        <source>Folders</source>
        <translation>文件夹</translation>
    </message>
    <message>
        <source>Filter the names shown</source>
        <translation>筛选显示的名称</translation>
    </message>
    <message>
        <source>1 file skipped: it exists in the bucket already.</source>
        <translation>跳过 1 个文件：它已在存储桶中。</translation>
    </message>
    <message>
        <source>%1 files skipped: they exist in the bucket already.</source>
        <translation>跳过 %1 个文件：它们已在存储桶中。</translation>
    </message>
    <message>
        <source>Drop files here to upload them, or press Ctrl+O.</source>
        <translation>将文件拖放到此处即可上传，或按 Ctrl+O。</translation>
    </message>
    <message>
        <source>Upload files</source>
        <translation>上传文件</translation>
    </message>
    <message>
        <source>%1 already exists in the bucket. Replace it?</source>
        <translation>存储桶中已存在 %1。要替换它吗？</translation>
    </message>
    <message>
        <source>stopped, not uploaded</source>
        <translation>已停止，未上传</translation>
    </message>
    <message>
        <source>Stopped: %1 more not uploaded.</source>
        <translation>已停止：还有 %1 个未上传。</translation>
    </message>
    <message>
        <source>%1 of 1 file</source>
        <translation>%1 / 1 个文件</translation>
    </message>
    <message>
        <source>%1 of %2 files</source>
        <translation>%1 / %2 个文件</translation>
    </message>
    <message>
        <source>1 retry after a transient failure.</source>
        <translation>暂时性故障后重试了 1 次。</translation>
    </message>
    <message>
        <source>%1 retries after transient failures.</source>
        <translation>暂时性故障后重试了 %1 次。</translation>
    </message>
    <message>
        <source>The uploaded objects cannot be shown: %1</source>
        <translation>无法显示已上传的对象：%1</translation>
    </message>
    <message>
        <source>Download…</source>
        <translation>下载…</translation>
    </message>
    <message>
        <source>Delete…</source>
        <translation>删除…</translation>
    </message>
    <message>
        <source>Copy Name</source>
        <translation>复制名称</translation>
    </message>
    <message>
        <source>Rename…</source>
        <translation>重命名…</translation>
    </message>
    <message>
        <source>Copy To…</source>
        <translation>复制到…</translation>
    </message>
    <message>
        <source>Move To…</source>
        <translation>移动到…</translation>
    </message>
    <message>
        <source>Compare with folder…</source>
        <translation>与文件夹比较…</translation>
    </message>
    <message>
        <source>Download to</source>
        <translation>下载到</translation>
    </message>
    <message>
        <source>%1 already exists. Replace it?</source>
        <translation>%1 已存在。要替换它吗？</translation>
    </message>
    <message>
        <source>1 file skipped: it exists already.</source>
        <translation>跳过 1 个文件：它已存在。</translation>
    </message>
    <message>
        <source>%1 files skipped: they exist already.</source>
        <translation>跳过 %1 个文件：它们已存在。</translation>
    </message>
    <message>
        <source>Stopped: %1 more not downloaded.</source>
        <translation>已停止：还有 %1 个未下载。</translation>
    </message>
    <message>
        <source>Delete 1 object under %1 from %2?</source>
        <translation>要从 %2 删除 %1 下的 1 个对象吗？</translation>
    </message>
    <message>
        <source>Delete %3 objects under %1 from %2?</source>
        <translation>要从 %2 删除 %1 下的 %3 个对象吗？</translation>
    </message>
    <message>
        <source>Delete 1 object from %1?</source>
        <translation>要从 %1 删除 1 个对象吗？</translation>
    </message>
    <message>
        <source>Delete %2 objects from %1?</source>
        <translation>要从 %1 删除 %2 个对象吗？</translation>
    </message>
    <message>
        <source>Stop deleting? %1 of %2 are deleted already.</source>
        <translation>要停止删除吗？%2 个中已删除 %1 个。</translation>
    </message>
    <message>
        <source>listing failed: %1</source>
        <translation>获取列表失败：%1</translation>
    </message>
    <message>
        <source>Stopped: %1 not deleted.</source>
        <translation>已停止：%1 个未删除。</translation>
    </message>
    <message>
        <source>Move 1 object to the folder:</source>
        <translation>将 1 个对象移动到文件夹：</translation>
    </message>
    <message>
        <source>Move %1 objects to the folder:</source>
        <translation>将 %1 个对象移动到文件夹：</translation>
    </message>
    <message>
        <source>Copy 1 object to the folder:</source>
        <translation>将 1 个对象复制到文件夹：</translation>
    </message>
    <message>
        <source>Copy %1 objects to the folder:</source>
        <translation>将 %1 个对象复制到文件夹：</translation>
    </message>
    <message>
        <source>%1 objects already exist in %2. Replace them?</source>
        <translation>%2 中已存在 %1 个对象。要替换它们吗？</translation>
    </message>
    <message>
        <source>already exists in the folder, not replaced</source>
        <translation>文件夹中已存在，未替换</translation>
    </message>
    <message>
        <source>1 folder, </source>
        <translation>1 个文件夹，</translation>
    </message>
    <message>
        <source>%1 folders, </source>
        <translation>%1 个文件夹，</translation>
    </message>
    <message>
        <source>1 byte</source>
        <translation>1 字节</translation>
    </message>
    <message>
        <source>%1 bytes</source>
        <translation>%1 字节</translation>
    </message>
    <message>
        <source>Objects</source>
        <translation>对象</translation>
    </message>
    <message>
        <source>The folders and objects of the folder shown</source>
        <translation>当前文件夹中的文件夹和对象</translation>
    </message>
    <message>
        <source>Folder</source>
        <translation>文件夹</translation>
    </message>
    <message>
        <source>Filter</source>
        <translation>筛选</translation>
    </message>
    <message>
        <source>Progress</source>
        <translation>进度</translation>
    </message>
    <message>
        <source>How far the running command has come</source>
        <translation>正在运行的命令进行到哪里</translation>
    </message>
    <message>
        <source>Working… (Esc stops it)</source>
        <translation>正在运行…（按 Esc 停止）</translation>
    </message>
    <message>
        <source>Stopped.</source>
        <translation>已停止。</translation>
    </message>
    <message>
        <source>Upload folder</source>
        <translation>上传文件夹</translation>
    </message>
    <message>
        <source>Copy 1 object under %2 to %3?</source>
        <translation>要把 %2 下的 1 个对象复制到 %3 吗？</translation>
    </message>
    <message>
        <source>Copy %1 objects under %2 to %3?</source>
        <translation>要把 %2 下的 %1 个对象复制到 %3 吗？</translation>
    </message>
    <message>
        <source>Copy 1 object under %2 folders to %3?</source>
        <translation>要把 %2 个文件夹下的 1 个对象复制到 %3 吗？</translation>
    </message>
    <message>
        <source>Copy %1 objects under %2 folders to %3?</source>
        <translation>要把 %2 个文件夹下的 %1 个对象复制到 %3 吗？</translation>
    </message>
    <message>
        <source>Move 1 object under %2 to %3?</source>
        <translation>要把 %2 下的 1 个对象移动到 %3 吗？</translation>
    </message>
    <message>
        <source>Move %1 objects under %2 to %3?</source>
        <translation>要把 %2 下的 %1 个对象移动到 %3 吗？</translation>
    </message>
    <message>
        <source>Move 1 object under %2 folders to %3?</source>
        <translation>要把 %2 个文件夹下的 1 个对象移动到 %3 吗？</translation>
    </message>
    <message>
        <source>Move %1 objects under %2 folders to %3?</source>
        <translation>要把 %2 个文件夹下的 %1 个对象移动到 %3 吗？</translation>
    </message>
    <message>
        <source>A path from the top of the bucket (it starts as the folder shown).</source>
        <translation>从存储桶顶层算起的路径（初始为当前显示的文件夹）。</translation>
    </message>
    <message>
        <source>%1
The table shows the last listing.</source>
        <translation>%1
表格显示的是上一次的列表。</translation>
    </message>
    <message>
        <source>Copy Download Link…</source>
        <translation>复制下载链接…</translation>
    </message>
    <message>
        <source>Properties</source>
        <translation>属性</translation>
    </message>
    <message>
        <source>1 hour</source>
        <translation>1 小时</translation>
    </message>
    <message>
        <source>1 day</source>
        <translation>1 天</translation>
    </message>
    <message>
        <source>7 days</source>
        <translation>7 天</translation>
    </message>
    <message>
        <source>Key:</source>
        <translation>键名：</translation>
    </message>
    <message>
        <source>Size:</source>
        <translation>大小：</translation>
    </message>
    <message>
        <source>%1 (%2)</source>
        <translation>%1（%2）</translation>
    </message>
    <message>
        <source>Content hash:</source>
        <translation>内容哈希：</translation>
    </message>
    <message>
        <source>Media type:</source>
        <translation>媒体类型：</translation>
    </message>
    <message>
        <source>Uploaded:</source>
        <translation>上传时间：</translation>
    </message>
    <message>
        <source>Copy a download link that works for:</source>
        <translation>复制一个下载链接，有效期：</translation>
    </message>
    <message>
        <source>Copy %1 download links that work for:</source>
        <translation>复制 %1 个下载链接，有效期：</translation>
    </message>
    <message>
        <source>Copied a download link that works for %1.</source>
        <translation>已复制一个下载链接，有效期 %1。</translation>
    </message>
    <message>
        <source>Copied %1 download links that work for %2.</source>
        <translation>已复制 %1 个下载链接，有效期 %2。</translation>
    </message>
    <message>
        <source>%1 is not in the bucket.</source>
        <translation>%1 不在存储桶中。</translation>
    </message>
    <message>
        <source>The drop was not downloaded: a command is running.</source>
        <translation>拖放的对象没有下载：有命令正在运行。</translation>
    </message>
    <message>
        <source>stopped; whether it was stored is not known: %1</source>
        <translation>已停止；不知道是否已存储：%1</translation>
    </message>
    <message>
        <source>stopped, not downloaded; the next download continues it</source>
        <translation>已停止，未下载；下次下载时会接着下载</translation>
    </message>
    <message>
        <source>stopped, not downloaded</source>
        <translation>已停止，未下载</translation>
    </message>
    <message>
        <source>Transfers are running. Keep them queued for the next start, or stop them?</source>
        <translation>正在传输。要保留在队列中、下次启动时继续，还是停止传输？</translation>
    </message>
    <message>
        <source>Keep Queued</source>
        <translation>保留在队列中</translation>
    </message>
    <message>
        <source>Stop Transfers</source>
        <translation>停止传输</translation>
    </message>
</context>
<context>
    <name>TransfersModel</name>
    <message>
        <source>queued</source>
        <translation>排队中</translation>
    </message>
    <message>
        <source>running</source>
        <translation>传输中</translation>
    </message>
    <message>
        <source>retrying</source>
        <translation>正在重试</translation>
    </message>
    <message>
        <source>retrying in %1 s</source>
        <translation>%1 秒后重试</translation>
    </message>
    <message>
        <source>done</source>
        <translation>已完成</translation>
    </message>
    <message>
        <source>failed</source>
        <translation>失败</translation>
    </message>
    <message>
        <source>cancelled</source>
        <translation>已取消</translation>
    </message>
    <message>
        <source>Upload</source>
        <translation>上传</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>下载</translation>
    </message>
    <message>
        <source>%1 (%2)</source>
        <translation>%1（%2）</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>名称</translation>
    </message>
    <message>
        <source>Direction</source>
        <translation>方向</translation>
    </message>
    <message>
        <source>Size</source>
        <translation>大小</translation>
    </message>
    <message>
        <source>Progress</source>
        <translation>进度</translation>
    </message>
    <message>
        <source>Rate</source>
        <translation>速度</translation>
    </message>
    <message>
        <source>State</source>
        <translation>状态</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>错误</translation>
    </message>
    <message>
        <source>Bucket</source>
        <translation>存储桶</translation>
    </message>
    <message>
        <source>about %1 s left</source>
        <translation>约剩 %1 秒</translation>
    </message>
    <message>
        <source>about %1 min left</source>
        <translation>约剩 %1 分钟</translation>
    </message>
    <message>
        <source>about %1 h left</source>
        <translation>约剩 %1 小时</translation>
    </message>
    <message>
        <source>%1 of 1 file</source>
        <translation>%1 / 1 个文件</translation>
    </message>
    <message>
        <source>%1 of %2 files</source>
        <translation>%1 / %2 个文件</translation>
    </message>
    <message>
        <source>%1, %2 of %3</source>
        <translation>%1，%2 / %3</translation>
    </message>
    <message>
        <source>%1, %2</source>
        <translation>%1，%2</translation>
    </message>
    <message>
        <source>paused</source>
        <translation>已暂停</translation>
    </message>
</context>
<context>
    <name>TransfersPanel</name>
    <message>
        <source>%1/s</source>
        <translation>%1/秒</translation>
    </message>
    <message>
        <source>Transfers</source>
        <translation>传输</translation>
    </message>
    <message>
        <source>Every file uploaded or downloaded, its progress and its state</source>
        <translation>每个上传或下载的文件、其进度和状态</translation>
    </message>
    <message>
        <source>Pause All</source>
        <translation>全部暂停</translation>
    </message>
    <message>
        <source>Pause every transfer that has not ended</source>
        <translation>暂停所有未结束的传输</translation>
    </message>
    <message>
        <source>Resume All</source>
        <translation>全部继续</translation>
    </message>
    <message>
        <source>Resume every paused transfer</source>
        <translation>继续所有已暂停的传输</translation>
    </message>
    <message>
        <source>Clear Finished</source>
        <translation>清除已结束</translation>
    </message>
    <message>
        <source>Remove the transfers that ended from the list</source>
        <translation>从列表中移除已结束的传输</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>重试</translation>
    </message>
    <message>
        <source>Transfer the selected failed or cancelled files again</source>
        <translation>重新传输所选的失败或已取消的文件</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Stop the selected transfers, keeping nothing of them</source>
        <translation>停止所选的传输，不保留任何部分</translation>
    </message>
    <message>
        <source>Pause</source>
        <translation>暂停</translation>
    </message>
    <message>
        <source>Pause the selected transfers</source>
        <translation>暂停所选的传输</translation>
    </message>
    <message>
        <source>Resume</source>
        <translation>继续</translation>
    </message>
    <message>
        <source>Resume the selected paused transfers</source>
        <translation>继续所选的已暂停传输</translation>
    </message>
    <message>
        <source>Show in Bucket</source>
        <translation>在存储桶中显示</translation>
    </message>
    <message>
        <source>Show the selected transfer&apos;s object in its folder of the bucket</source>
        <translation>在存储桶的文件夹中显示所选传输的对象</translation>
    </message>
    <message>
        <source>Open Folder</source>
        <translation>打开文件夹</translation>
    </message>
    <message>
        <source>Open the folder of the selected download in the file manager</source>
        <translation>在文件管理器中打开所选下载的文件夹</translation>
    </message>
    <message>
        <source>Totals</source>
        <translation>总计</translation>
    </message>
    <message>
        <source>The files and bytes done of all, the rate and the time left</source>
        <translation>已完成的文件数和字节数、速度和剩余时间</translation>
    </message>
    <message>
        <source>One row per file: name, direction, size, progress, rate, state, error, bucket</source>
        <translation>每个文件一行：名称、方向、大小、进度、速度、状态、错误、存储桶</translation>
    </message>
</context>
</TS>
