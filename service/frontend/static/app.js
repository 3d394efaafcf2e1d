// The service's demo page: every route of the local API, each reply shown as it came.
// Opened from the service itself it talks to its own origin; opened from another origin it takes
// the service address from ?api= (and ?sio= for the push server, else port 5000 of the service's
// host) and reads through CORS or JSONP.
(function () {
  'use strict';

  var $ = function (id) { return document.getElementById(id); };
  var params = new URLSearchParams(location.search);

  function defaultApiBase() {
    if (params.get('api')) return params.get('api');
    if (location.protocol === 'http:' || location.protocol === 'https:') return location.origin;
    return 'http://localhost:8989';
  }
  $('apiBase').value = defaultApiBase();
  $('useJsonp').checked = params.get('jsonp') === '1';
  function defaultSioBase() {
    if (params.get('sio')) return params.get('sio');
    var host = 'localhost';
    try { host = new URL($('apiBase').value).hostname || host; } catch (e) { /* not an address */ }
    return 'http://' + host + ':5000';
  }
  $('sioBase').value = defaultSioBase();

  function apiUrl(path, query) {
    var u = new URL(path, $('apiBase').value.replace(/\/+$/, '') + '/');
    Object.keys(query || {}).forEach(function (k) { u.searchParams.set(k, query[k]); });
    return u;
  }

  var jsonpSeq = 0;
  function jsonp(u) {
    return new Promise(function (resolve, reject) {
      var name = '__qorcb' + (++jsonpSeq);
      var s = document.createElement('script');
      window[name] = function (rec) { cleanup(); resolve(rec); };
      function cleanup() { delete window[name]; s.remove(); }
      s.onerror = function () { cleanup(); reject(new Error('无法连接服务 ' + u.origin)); };
      u.searchParams.set('callback', name);
      s.src = u.toString();
      document.head.appendChild(s);
    });
  }

  // GET a route; the reply record, or an Error whose text says why nothing came back.
  function call(path, query) {
    var u = apiUrl(path, query);
    if ($('useJsonp').checked) return jsonp(u);
    return fetch(u.toString()).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status + ' ' + r.statusText);
      return r.json();
    }, function () { throw new Error('无法连接服务 ' + u.origin); });
  }

  // A form body needs no preflight, so this works from other origins too.
  function post(path, query, form) {
    var u = apiUrl(path, query);
    return fetch(u.toString(), {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(form).toString()
    }).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status + ' ' + r.statusText);
      return r.json();
    }, function () { throw new Error('无法连接服务 ' + u.origin); });
  }

  function show(pre, rec) {
    pre.textContent = rec instanceof Error ? rec.message : JSON.stringify(rec, elide, 2);
    pre.classList.toggle('error', rec instanceof Error);
  }
  // Long base64 and hex fields are cut in the reply view; the pictures show them whole.
  function elide(key, value) {
    if (typeof value === 'string' && value.length > 120) return value.slice(0, 60) + '…（共' + value.length + '字符）';
    return value;
  }
  function status(el, ok, text) {
    el.textContent = text;
    el.className = 'status ' + (ok ? 'ok' : 'bad');
  }
  function replyText(rec) {
    return [rec.retcode, rec.retmsg, rec.errmsg].filter(function (t) { return t; }).join('  ');
  }
  function picture(img, b64, type) {
    if (b64) { img.src = 'data:' + type + ';base64,' + b64; img.classList.add('shown'); }
    else { img.removeAttribute('src'); img.classList.remove('shown'); }
  }
  function checked(id) { return $(id).checked ? '1' : '0'; }
  function on(id, fn) { $(id).addEventListener('click', fn); }
  function busy(button, promise) {
    button.disabled = true;
    return promise.finally(function () { button.disabled = false; });
  }

  call('/api/Version').then(function (r) { $('version').textContent = r.retmsg; }, function (e) {
    $('version').textContent = e.message;
  });

  // Card
  var cardLabels = [
    ['name', '姓名'], ['EngName', '英文名'], ['sex', '性别'], ['nation', '民族/国籍'], ['born', '出生'],
    ['address', '住址'], ['cardno', '证件号码'], ['police', '签发机关'], ['userlifeb', '有效期起'],
    ['userlifee', '有效期止'], ['CardType', '证件类型'], ['PassID', '通行证号码'],
    ['IssuesTimes', '签发次数'], ['CertVol', '证件版本'], ['FpDescribe', '指纹']
  ];
  var lastCard = null;

  on('readCard', function (ev) {
    var q = {
      cardImg: checked('cardImg'), Fp: checked('fp'), NoPhoto: checked('noPhoto'),
      readOnce: checked('readOnceCard'), PhotoQuality: $('photoQuality').value, waitTime: $('waitTimeCard').value
    };
    busy(ev.target, call('/api/ReadMsg', q).then(function (rec) {
      show($('cardReply'), rec);
      var ok = rec.code === '0';
      status($('cardStatus'), ok, (ok ? '读卡成功  ' : '读卡失败  ') + replyText(rec));
      var rows = $('cardFields');
      rows.textContent = '';
      if (ok) {
        lastCard = rec;
        cardLabels.forEach(function (l) {
          if (!rec[l[0]]) return;
          var tr = rows.insertRow();
          tr.insertCell().textContent = l[1];
          tr.insertCell().textContent = rec[l[0]];
        });
      }
      picture($('cardPhoto'), ok && rec.photobase64, 'image/jpeg');
      picture($('cardFront'), ok && rec.frontImg, 'image/jpeg');
      picture($('cardBack'), ok && rec.backImg, 'image/jpeg');
    }, function (e) { show($('cardReply'), e); status($('cardStatus'), false, e.message); }));
  });

  // Port and SAM. `hint`, when given, is shown while the route answers -1 without a parameter
  // error: the reader on the current port does not serve that route.
  function simple(id, path, query, pre, hint) {
    on(id, function (ev) {
      busy(ev.target, call(path, typeof query === 'function' ? query() : query).then(
        function (rec) {
          show($(pre), rec);
          if (hint) $(hint).hidden = !(rec.retcode === '-1' && !rec.errmsg);
        }, function (e) { show($(pre), e); }));
    });
  }
  simple('setPort', '/api/SetPort', function () { return { port: $('port').value }; }, 'deviceReply');
  // The port field starts at the port the service uses: /api/SetPort without a valid port changes
  // nothing and answers the port still in use.
  call('/api/SetPort', {}).then(function (r) {
    var m = /仍然使用端口:(\d+)/.exec(r.retmsg || '');
    if (m && m[1] !== '0' && !$('port').value) $('port').value = m[1];
  }, function () {});
  simple('samId', '/api/GetSAMID', {}, 'deviceReply');
  simple('samStatus', '/api/GetSAMStatus', {}, 'deviceReply');

  // M1
  simple('m1Reset', '/api/M1Reset', function () { return { waitTime: $('m1Wait').value }; }, 'm1Reply', 'm1Hint');
  simple('m1Auth', '/api/M1AuthenKey', function () {
    return { KeyType: $('keyType').value, BlockNo: $('blockNo').value, Key: $('m1Key').value };
  }, 'm1Reply', 'm1Hint');
  simple('m1Read', '/api/M1ReadBlock', function () { return { BlockNo: $('blockNo').value }; }, 'm1Reply', 'm1Hint');
  simple('m1Write', '/api/M1WriteBlock', function () {
    return { BlockNo: $('blockNo').value, Data: $('m1Data').value };
  }, 'm1Reply', 'm1Hint');
  simple('m1Halt', '/api/M1Halt', {}, 'm1Reply', 'm1Hint');

  // Beep and voice
  ['右手拇指', '右手食指', '右手中指', '右手环指', '右手小指', '左手拇指', '左手食指', '左手中指',
   '左手环指', '左手小指', '采集成功', '采集错误', '核验完成', '核验错误', '请重新采集', '读卡成功',
   '读卡错误'].forEach(function (s) { $('soundName').add(new Option(s, s)); });
  simple('beep', '/api/Beep', function () { return { BeepTime: $('beepTime').value }; }, 'soundReply', 'soundHint');
  simple('playSound', '/api/playSound', function () {
    return { sound: $('soundName').value, selfDefSound: $('selfDefSound').value };
  }, 'soundReply', 'soundHint');

  // Fingerprint. What each route calls success: "1" opens and captures, a comparison succeeds only
  // with 核验成功 (its "1" says only that it was made), closing answers "0".
  var fpSuccess = {
    '/api/InitFP': function (r) { return r.retcode === '1'; },
    '/api/GetFPData': function (r) { return r.retcode === '1'; },
    '/api/GetFPMatch': function (r) { return r.retcode === '1' && r.retmsg === '核验成功'; },
    '/api/CloseFP': function (r) { return r.retcode === '0'; }
  };
  function fpShow(path, rec) {
    show($('fpReply'), rec);
    // A comparison's "score" is the similarity; a capture's is the print's quality.
    var isMatch = 'ScanScore' in rec;
    status($('fpStatus'), fpSuccess[path](rec), replyText(rec) +
      (rec.score ? (isMatch ? '  相似度 ' : '  质量 ') + rec.score : '') +
      (rec.ScanScore ? '  采集质量 ' + rec.ScanScore : '') + (rec.Finger ? '  ' + rec.Finger : ''));
  }
  function fpFail(e) { show($('fpReply'), e); status($('fpStatus'), false, e.message); }
  function fpCall(path, query) {
    return call(path, query).then(function (rec) { fpShow(path, rec); return rec; });
  }
  on('fpInit', function (ev) { busy(ev.target, fpCall('/api/InitFP').catch(fpFail)); });
  on('fpClose', function (ev) { busy(ev.target, fpCall('/api/CloseFP').catch(fpFail)); });
  on('fpCapture', function (ev) {
    busy(ev.target, fpCall('/api/GetFPData', { waitScanScore: $('waitScanScore').value, waitTime: $('fpWait').value })
      .then(function (rec) {
        picture($('fpImage'), rec.FpBmpImg, 'image/bmp');
        $('fpCaption').textContent = rec.FpBmpImg ? '指纹图像  质量 ' + rec.score : '指纹图像';
      }, fpFail));
  });
  on('fpMatch', function (ev) {
    if (!lastCard || !lastCard.FpData) {
      status($('fpStatus'), false, '请先读取带指纹数据的身份证（勾选“指纹数据”）');
      return;
    }
    busy(ev.target, fpCall('/api/GetFPMatch', {
      FpFeature: lastCard.FpData, threshold: $('threshold').value,
      waitScanScore: $('waitScanScore').value, waitTime: $('fpWait').value
    }).catch(fpFail));
  });

  // Face
  function faceShow(rec) {
    show($('faceReply'), rec);
    status($('faceStatus'), rec.retcode === '0', replyText(rec) + (rec.Score ? '  分数 ' + rec.Score : ''));
    picture($('camImage'), rec.CamImg, 'image/jpeg');
  }
  function faceFail(e) { show($('faceReply'), e); status($('faceStatus'), false, e.message); }
  function faceQuery() {
    return { threshold: $('faceThreshold').value, whole_image: $('wholeImage').checked ? 'true' : 'false',
             voice: $('voice').checked ? 'true' : 'false' };
  }
  on('faceMatch', function (ev) {
    if (!lastCard || !lastCard.photobase64) {
      status($('faceStatus'), false, '请先读取带照片的身份证');
      return;
    }
    busy(ev.target, post('/api/FaceMatch', faceQuery(), { image: lastCard.photobase64 }).then(faceShow, faceFail));
  });
  on('takePhoto', function (ev) { busy(ev.target, call('/api/takePhoto', faceQuery()).then(faceShow, faceFail)); });

  // socket.io push. The client is the page's own static/socket.io.js where it has one (run.sh
  // copies it there); a page served elsewhere without it loads the one the push server serves.
  var socket = null;
  var clientLoads = {};
  function loadClient(base) {
    if (typeof io === 'function') return Promise.resolve();
    var src = base.replace(/\/+$/, '') + '/socket.io.js';
    if (!clientLoads[src]) {
      clientLoads[src] = new Promise(function (resolve, reject) {
        var s = document.createElement('script');
        s.src = src;
        s.onload = function () {
          if (typeof io === 'function') resolve();
          else reject(new Error(src + ' 不是 socket.io 客户端脚本'));
        };
        s.onerror = function () {
          delete clientLoads[src];  // asked again at the next connect
          s.remove();
          reject(new Error('未找到 socket.io 客户端脚本：本页没有 static/socket.io.js，也无法从 ' + src +
                           ' 载入（推送服务未运行或没有提供它）'));
        };
        document.head.appendChild(s);
      });
    }
    return clientLoads[src];
  }
  function sioStatus(ok, text) { status($('sioStatus'), ok, text); }
  function decodeCard(b64) {
    var bin = atob(b64), bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return JSON.parse(new TextDecoder('utf-8').decode(bytes));
  }
  function pushed(text, bad) {
    var li = document.createElement('li');
    li.textContent = new Date().toLocaleTimeString(document.documentElement.lang || undefined) + '  ' + text;
    if (bad) li.className = 'bad';
    var list = $('pushed');
    list.insertBefore(li, list.firstChild);
    while (list.children.length > 50) list.removeChild(list.lastChild);
  }
  on('sioConnect', function (ev) {
    var base = $('sioBase').value;
    if (typeof io !== 'function') { $('sioStatus').textContent = '正在载入 socket.io 客户端脚本'; $('sioStatus').className = 'status'; }
    busy(ev.target, loadClient(base).then(function () { connect(base); },
                                          function (e) { sioStatus(false, e.message); }));
  });
  function connect(base) {
    if (socket) socket.close();
    var t = $('sioTransport').value;
    var opts = { forceNew: true, reconnection: false };
    if (t !== 'auto') opts.transports = [t];
    socket = io(base, opts);
    socket.on('connect', function () {
      sioStatus(true, '已连接（' + socket.io.engine.transport.name + '）');
      socket.io.engine.on('upgrade', function (tr) { sioStatus(true, '已连接（' + tr.name + '）'); });
    });
    socket.on('connect_error', function (e) { sioStatus(false, '连接失败：' + (e && e.message || e)); });
    socket.on('disconnect', function (why) { sioStatus(false, '已断开：' + why); });
    socket.on('card message', function (b64) {
      try {
        var rec = decodeCard(b64);
        pushed('读到身份证：' + rec.name + '  ' + rec.cardno + '  ' + rec.retmsg);
      } catch (e) { pushed('无法解析推送的数据：' + e.message, true); }
    });
    socket.on('error message', function (text) { pushed(text, true); });
  }
  on('sioDisconnect', function () { if (socket) { socket.close(); socket = null; } });
  function emit(name, arg, ack) {
    if (!socket || !socket.connected) { sioStatus(false, '请先连接推送服务'); return; }
    if (ack) socket.emit(name, arg, ack); else socket.emit(name, arg);
  }
  on('startRead', function () {
    emit('readFp', $('pushFp').checked ? 'true' : 'false');
    emit('readOnce', $('pushOnce').checked ? 'true' : 'false');
    emit('startRead', '');
  });
  on('stopRead', function () { emit('stopRead', ''); });
  $('pushFp').addEventListener('change', function () { emit('readFp', $('pushFp').checked ? 'true' : 'false'); });
  $('pushOnce').addEventListener('change', function () { emit('readOnce', $('pushOnce').checked ? 'true' : 'false'); });
  on('isReading', function () {
    emit('isReading', '', function (r) { pushed(r ? '正在读卡' : '未在读卡'); });
  });
})();
